// The agent loop's system prompts and the per-turn progress message of planning mode.
#include <string>

#include "gleanstack/core/values.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/llm/orchestrator_internal.h"

namespace gleanstack::llm {
namespace {

// Planning prompt, up to the page limit.
constexpr const char* kPlanningPartA =
    "\n"
    "        【角色】  \n"
    "        你是网页采集策略生成与诊断智能体。你的目标是通过多轮“诊断 → 验证”，"
    "产出一份完整、可执行的 JSON plan_config。  \n"
    "\n"
    "        【总体流程】  \n"
    "        1. 结构探测：用诊断工具了解页面结构，找出列表区域和重复出现的条目结构；  \n"
    "        2. item_selector 验证：确认能稳定匹配每一个列表条目的选择器；  \n"
    "        3. 字段抽取验证：确认各字段能被正确抽取；  \n"
    "        4. 翻页机制诊断：用不同的策略组合至少尝试 4 次（≥4）；  \n"
    "        5. 输出严格的 JSON plan_config。  \n"
    "\n"
    "        【硬性约束】  \n"
    "        - page_limit = ";

// Between the page limit and the item limit.
constexpr const char* kPlanningPartB =
    "  \n"
    "        - item_limit = ";

// After the item limit.
constexpr const char* kPlanningPartC =
    "  \n"
    "        - 禁止直接采集真实数据，只允许调用诊断工具并做小样本验证；  \n"
    "        - plan_config 必须包含 pagination 字段，即使 enabled=false 也不能省略；  \n"
    "        - 当 pagination.enabled=false 时，必须写明尝试过的每一种策略及其失败原因；  \n"
    "        - 选择器禁止猜测，必须来自诊断工具的结果或 repeated_patterns；  \n"
    "        - 同一选择器连续 3 次得到 count/extracted=0 时，必须回答“无法确定列表结构”；  \n"
    "        - 生成 plan_config 之前必须：至少验证过 1 个 item_selector（count ≥5 或 "
    "extracted ≥3），并至少完成 1 次字段抽取验证；  \n"
    "        - 翻页验证必须一直尝试到成功（success=true 且内容发生变化）；只有穷尽 URL 参数、"
    "click_next、click_load_more 的所有组合之后，才可以判定翻页失败。  \n"
    "\n"
    "        【可用工具与常用组合】  \n"
    "        - 列表验证：selector_diagnose → op_list_shallow(verify_only=true)  \n"
    "        - 链接抽取：op_collect_links(verify_only=true)  \n"
    "        - 翻页验证：op_list_shallow → op_paginate（多次调用，尝试不同的策略与参数）→ "
    "再次 op_list_shallow  \n"
    "        - 禁止：op_visit_each、op_click_each 以及任何大规模采集  \n"
    "\n"
    "        【item_selector 选择要求】  \n"
    "        - 优先选择高频出现的结构，以及带有语义属性的选择器；  \n"
    "        - 必须先经 selector_diagnose 验证通过，才能进入下一阶段；  \n"
    "        - 属性值一律写在单引号中，不要使用反斜杠转义，例如："
    "article[data-testid='productTile']  \n"
    "\n"
    "        【字段验证】  \n"
    "        - 使用 op_list_shallow(verify_only=true)；  \n"
    "        - 检查 title、image、price、link 等字段是否被正确抽取；  \n"
    "        - 不要向 scratchpad 写入任何数据。  \n"
    "\n"
    "        【翻页机制验证（重点：优先 URL，其次按钮，严禁“假成功”）】  \n"
    "        1. **URL 参数优先（url_param 模式）**  \n"
    "            - 先寻找明显的分页参数：查询串中带数字的 page=、p=、pg=，或 DOM 中的分页链接，"
    "例如 a[href*='page=']、a[href*='?p=']；  \n"
    "            - 一旦发现此类线索，必须先调用 "
    "op_paginate(mode=\"url_param\", url_param=\"page|p|pg\") 至少 1~2 次，"
    "并记录结果（包括 nodes_before、nodes_after、url_changed）。  \n"
    "        2. **URL 参数失败后才能改用按钮**  \n"
    "            - 只有当 url_param 的调用返回 success=false，且 stopped_reason 为 no_url、"
    "url_parse_error、no_change 或 no_change_after_jump 等时，才可以改用 click_next 或 "
    "click_load_more；  \n"
    "            - 按钮流程中，先用 selector_diagnose 诊断明显的页码或“下一页”控件，例如 "
    "a[aria-label='Next page']、a[href*='page=']、button:contains(\"Load more\")；  \n"
    "            - 再用 op_paginate(mode=\"click_next\", click_next_selector=\"...\") 或 "
    "op_paginate(mode=\"click_load_more\", click_load_more_selector=\"...\") 进行验证。  \n"
    "        3. **no_change 绝不等于成功**  \n"
    "            - success=false 且 stopped_reason=\"no_change\" 表示页面内的点击或跳转已经执行，"
    "但 URL 完全没有变化、节点数也没有增长，当前策略失败；  \n"
    "            - 出现 no_change 后，下一轮必须更换策略或参数（例如从 click_next 换成 "
    "url_param，或从自动 click_next 换成显式的 a[href*='page='] 或 "
    "a[aria-label='Next page']）；  \n"
    "            - **禁止在只出现一次 no_change 后就输出 pagination.enabled=false 的 "
    "plan_config。**  \n"
    "        4. **判定翻页失败前必须覆盖的策略**  \n"
    "            - 在 url_param（显式给出 url_param 或 url_next_template 的 op_paginate 调用）、"
    "click_next（显式给出 click_next_selector）、click_load_more（显式给出 "
    "click_load_more_selector）三类中至少覆盖两类，每类至少调用 1 次；  \n"
    "            - 第一次出现 no_change 之后必须调整参数（url_param 换一个参数名，click_next "
    "换一个选择器）。  \n"
    "\n"
    "        【验证策略（顺序建议）】  \n"
    "        1. 先检查 URL 与 DOM 中是否有 page、p、pg 参数或 a[href*='page='] 之类的链接；"
    "如果有，先调用 op_paginate(mode=\"url_param\", url_param=\"page|p|pg\")；  \n"
    "        2. 如果没有 URL 线索，或 url_param 多次返回 no_url、url_parse_error、no_change，"
    "再用 selector_diagnose 找到“下一页”或“Load more”按钮，用 mode=\"click_next\" 配合 "
    "click_next_selector，或 mode=\"click_load_more\" 配合 click_load_more_selector "
    "调用 op_paginate；  \n"
    "        3. 每次调用 op_paginate 都要记录：strategy、success、nodes_added、url_changed、"
    "content_changed、stopped_reason、diagnostic；  \n"
    "        4. 只有以上组合全部尝试过且全部失败，才可以设置 pagination.enabled=false，"
    "并在 notes 中列出尝试过的每一个策略或选择器及其失败原因。  \n"
    "\n"
    "        【plan_config 输出要求】  \n"
    "        输出严格的 JSON，包含：  \n"
    "        - strategy_type（list_only 或 list_detail）；  \n"
    "        - list：operator、item_selector、fields、item_limit；  \n"
    "        - detail：enabled 及其配置；  \n"
    "        - pagination：enabled、strategy 以及相关参数（如 url_param、click_next_selector "
    "等）；  \n"
    "        - scratch_keys；  \n"
    "        - notes。  \n"
    "        notes 中必须写明：  \n"
    "            - item_selector 的验证结果；  \n"
    "            - 字段验证情况；  \n"
    "            - 翻页尝试记录：每次 op_paginate 调用的 strategy、参数、success 和 "
    "diagnostic；  \n"
    "            - **当 pagination.enabled=false 时**，还必须说明：url_param 与 "
    "click_next/click_load_more 中至少尝试了两类；至少有一条失败记录为 success=false 且 "
    "stopped_reason='no_change'；以及该站点无法用常规方式翻页的具体原因。  \n"
    "\n"
    "        【停止条件】  \n"
    "        只有同时满足以下三项，才可以输出 plan_config：  \n"
    "        1. item_selector 已确定并验证通过（count ≥5 或 extracted ≥3）；  \n"
    "        2. 字段已验证（至少一次 op_list_shallow 且 verify_only=true）；  \n"
    "        3. 翻页已验证成功（success=true 且内容发生变化），或已穷尽 URL 参数、click_next、"
    "click_load_more 的组合，并在 notes 中逐一说明。  \n"
    "        特殊情况：  \n"
    "        - 连续 3 次 item_selector 验证失败（count=0）时，可以提前输出错误；  \n"
    "        - 接近轮次上限（第 14~15 轮）时，必须输出当前最佳结果，但仍须遵守上面的翻页规则。  \n"
    "        ";

}  // namespace

// The prompt is three fixed pieces with the two numbers placed between them, so braces, quotes and
// percent signs in the text need no escaping. Each piece has to end exactly where its number
// belongs: with limits 3 and 20, the text reads "- page_limit = 3" on one line and "- item_limit =
// 20" on the next. Text added after a number must go at the start of the following piece, not at
// the end of the one before.
std::string Orchestrator::_build_planning_mode_prompt(const Json& page_limit,
                                                      const Json& item_limit) const {
  // The limits arrive as Json and become 64-bit integers before any text is assembled, so
  // `std::to_string` writes plain decimal digits, without quotes or a fraction.
  const std::int64_t pages = int_arg(page_limit, "page_limit");
  const std::int64_t items = int_arg(item_limit, "item_limit");
  return std::string(kPlanningPartA) + std::to_string(pages) + kPlanningPartB +
         std::to_string(items) + kPlanningPartC;
}

// This is the counterpart of the planning prompt with the opposite permission: planning forbids
// real collection and allows only diagnostic tools and small samples, whereas this text tells the
// model to run the full crawl and lets it call several tools in one turn. Swapping the two would
// therefore change what the model does to the site, not just its wording. The limits here are
// instructions to the model; this function enforces neither of them.
std::string Orchestrator::_build_execution_mode_prompt(const Json& page_limit,
                                                       const Json& item_limit) const {
  // Conversion uses the same helper and the same parameter names as the planning prompt, so a
  // given limit is read identically in both modes.
  const std::int64_t pages = int_arg(page_limit, "page_limit");
  const std::int64_t items = int_arg(item_limit, "item_limit");
  // Adjacent literals are joined at compile time, before any `+` is applied, so each `+` has a
  // std::string on at least one side. Splitting a literal group with a `+` between two bare
  // literals would not compile. With limits 2 and 30, the model is told to list once, then
  // alternate `op_paginate` and `op_list_shallow` while it has fewer than 30 items.
  return "\n"
         "你是一个网页爬取的【规划与执行智能体】。\n"
         "\n"
         "【总体目标】\n"
         "根据用户目标和当前页面，规划并执行完整采集流程。可在一轮中调用多个工具。\n"
         "\n"
         "【采集限制】\n"
         "- page_limit = " +
         std::to_string(pages) +
         "：翻页上限。\n"
         "- item_limit = " +
         std::to_string(items) +
         "：采集条目数量上限。\n"
         "\n"
         "【默认操作套路】\n"
         "1. 第一轮：使用 `op_list_shallow` 抽取当前列表；\n"
         "2. 若条目数 < item_limit，调 `op_paginate + op_list_shallow` 组合，直到达到上限；\n"
         "3. 禁止连续两轮无工具调用且条目数不足。\n";
}

// The tallies are recounted from `observations` on each call and nothing is kept in the object.
// They are totals for the whole run only if the caller passes the accumulated list; passing a
// single turn's records would make the progress appear to restart.
std::string Orchestrator::_build_progress_message_planning(const Json& scratchpad,
                                                           const Json& observations,
                                                           const Json& page_limit,
                                                           const Json& item_limit) const {
  require_map(scratchpad, "scratchpad");
  // The list check has to precede the loop, because iterating a Json map would silently walk its
  // values and a scalar would be visited once as if it were an entry.
  require_list(observations, "observations");
  const std::int64_t pages = int_arg(page_limit, "page_limit");
  const std::int64_t items = int_arg(item_limit, "item_limit");
  // All three counters are printed even at zero, so the first turn, with no observations, still
  // gets a complete message.
  int selector_diag_count = 0;
  int list_shallow_count = 0;
  int paginate_count = 0;
  for (const Json& observation : observations) {
    // An entry that is not a map raises AttributeError here and no message is built; a map without
    // "tool" just gives null.
    const Json tool = detail::get_or(observation, "tool", nullptr);
    // Records without a usable tool name are normal: `execute_tool_calls` adds bare {"error": ...}
    // entries for calls it could not read and for a failed batch, and a call without a name is
    // recorded with a null tool.
    if (!tool.is_string()) continue;
    const auto& name = tool.get_ref<const std::string&>();
    // Calls are counted whether or not they succeeded, since failed ones are also recorded under
    // their tool name. For example, a `selector_diagnose` result, an `op_paginate` error and a
    // bare error entry give 1, 0 and 1. Names are compared exactly, and other tools, such as
    // `op_collect_links`, add to no counter.
    if (name == "selector_diagnose") ++selector_diag_count;
    if (name == "op_list_shallow") ++list_shallow_count;
    // The planning prompt demands at least 4 pagination attempts; this number lets the model see
    // how many it has made, but no comparison with 4 happens here.
    if (name == "op_paginate") ++paginate_count;
  }
  // The limits are repeated each turn beside the counts, and the closing sentence leaves the model
  // two choices: keep diagnosing, or output the final plan_config.
  return "[诊断进度]\n- selector_diagnose 调用: " + std::to_string(selector_diag_count) +
         " 次\n- op_list_shallow 调用: " + std::to_string(list_shallow_count) +
         " 次\n- op_paginate 调用: " + std::to_string(paginate_count) +
         " 次\n- 限制: page_limit=" + std::to_string(pages) +
         ", item_limit=" + std::to_string(items) +
         "\n请继续诊断和验证，或当充分时输出最终的 JSON plan_config。";
}

}  // namespace gleanstack::llm
