// The run settings of one kind of model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gleanstack::config {

// 统一 LLM 运行配置（模型名在工厂内从 config 读取；此处仅控制推理参数）。
// 你也可以通过 extra_model_name 临时覆盖配置中的模型名。
//
// Fields in positional order; the five sampling values go with every chat request as request
// members of the same names. Values are kept as given.
struct ModelSettings {
  std::string model_family = "text";  // the family of model the backend is built for
  double temperature = 0.0;
  std::int64_t max_tokens = 1024;
  double top_p = 1.0;
  double presence_penalty = 0.0;
  double frequency_penalty = 0.0;
  std::optional<std::string> extra_model_name;  // when set, replaces the configured model name
  std::string purpose = "planner";              // what the settings serve; read by nobody else

  bool operator==(const ModelSettings&) const = default;
};

}  // namespace gleanstack::config
