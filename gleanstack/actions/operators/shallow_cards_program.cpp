/*
 * Turns requested field names or CSS selectors into one self-contained script that reads the cards
 * of a page. resolve_card_fields gives each request a kind and its selectors, and
 * build_card_program writes one small extractor function per field, which calls the shared script
 * reader for that kind. The script picks its cards with the first card selector that matches
 * anything, runs the extractors on each card up to the limit and answers the records with that
 * selector. Kinds tie the two stages together: a name set in the first must be known to reader_of,
 * or the field is read as text.
 */
#include "gleanstack/actions/operators/shallow_cards_program.h"

#include <algorithm>

#include "gleanstack/core/json.h"
#include "gleanstack/core/text.h"

namespace gleanstack::actions {
namespace {

// Helpers shared by every extractor of the program.
constexpr std::string_view kProgramHelpers = R"JS(
  const clean = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
  const cut = (s) => (s.length > 300 ? s.slice(0, 300) + '\u2026' : s);
  const elText = (el) => {
    const t = el.innerText;
    return t ? String(t) : String(el.textContent || '');
  };
  const strProp = (el, name) => {
    const v = el[name];
    return typeof v === 'string' ? v : '';
  };
  const usable = (src) => src !== '' && !src.startsWith('data:image');
  const innerImgSrc = (el) => {
    const img = el.querySelector('img[src]');
    const src = img ? strProp(img, 'src') : '';
    return usable(src) ? src : '';
  };
  const styleUrl = (el) => {
    const bg = el.style ? el.style.backgroundImage : '';
    if (!bg) return '';
    const m = bg.match(/url\(['"]?([^'"]+)['"]?\)/);
    return m ? m[1] : '';
  };
  const readCssSrc = (card, sels) => {
    const el = card.querySelector(sels[0]);
    if (!el) return '';
    const src = strProp(el, 'src');
    if (usable(src)) return src;
    return innerImgSrc(el) || styleUrl(el);
  };
  const readCssHref = (card, sels) => {
    const el = card.querySelector(sels[0]);
    if (!el) return '';
    const href = strProp(el, 'href');
    if (href) return href;
    const data = el.getAttribute('data-href') || el.getAttribute('data-url');
    if (data) return data;
    const a = el.querySelector('a[href]');
    if (a) return strProp(a, 'href');
    return elText(el).trim().slice(0, 200);
  };
  const readCssText = (card, sels) => {
    const el = card.querySelector(sels[0]);
    return el ? cut(clean(elText(el))) : '';
  };
  const readCover = (card, sels) => {
    for (const img of card.querySelectorAll('img[src]')) {
      const src = strProp(img, 'src');
      if (usable(src) && !src.includes('placeholder')) return src;
    }
    for (const sel of sels) {
      const el = card.querySelector(sel);
      if (!el) continue;
      if (el.tagName === 'IMG' && strProp(el, 'src')) return strProp(el, 'src');
      const inner = innerImgSrc(el);
      if (inner) return inner;
      const bg = styleUrl(el);
      if (bg) return bg;
    }
    return '';
  };
  const readLink = (card) => {
    const own = strProp(card, 'href');
    if (own) return own;
    const a = card.querySelector('a[href]');
    return a ? strProp(a, 'href') : '';
  };
  const readSku = (card) => {
    const own = card.getAttribute('data-sku') || card.getAttribute('data-id');
    if (own) return own;
    const el = card.querySelector('[class*="sku"]');
    return el ? clean(elText(el)) : '';
  };
  const readText = (card, sels) => {
    for (const sel of sels) {
      const el = card.querySelector(sel);
      if (!el) continue;
      const t = clean(elText(el));
      if (t) return cut(t);
    }
    return '';
  };
)JS";

// Card selection and the record loop.
constexpr std::string_view kProgramMain = R"JS(
  const pickItems = () => {
    for (const sel of itemSelectors) {
      if (!sel) continue;
      const found = Array.from(document.querySelectorAll(sel));
      if (found.length) return {cards: found, selector: sel};
    }
    return {cards: [], selector: null};
  };
  const picked = pickItems();
  const n = Math.max(0, Math.min(picked.cards.length, ITEM_LIMIT));
  const items = [];
  for (let i = 0; i < n; i++) {
    const card = picked.cards[i];
    const record = {index: i};
    for (const [key, extract] of FIELDS) record[key] = extract(card);
    if (Object.keys(record).some((k) => k !== 'index' && record[k])) items.push(record);
  }
  return {matched_selector: picked.selector, items: items};
})())JS";

// The reader a field kind calls, and whether it takes the selector list.
std::pair<std::string_view, bool> reader_of(std::string_view kind) {
  // The three css_ readers look only at the first selector of their list, whereas readCover and
  // readText go through theirs in order.
  if (kind == "css_src") return {"readCssSrc", true};
  if (kind == "css_href") return {"readCssHref", true};
  if (kind == "css_text") return {"readCssText", true};
  if (kind == "cover") return {"readCover", true};
  // readLink and readSku search fixed places in the card, so they are called without a selector
  // list.
  if (kind == "link") return {"readLink", false};
  if (kind == "sku") return {"readSku", false};
  return {"readText", true};
}

// Copies a table's entries into strings that the field spec owns.
template <typename Range>
std::vector<std::string> to_strings(const Range& range) {
  return std::vector<std::string>(range.begin(), range.end());
}

// JSON text serves as a script literal. Escaping non-ASCII also covers U+2028 and U+2029, which
// older script engines refuse inside a string.
std::string js_literal(const Json& value) { return json_text(value, /*ensure_ascii=*/true); }

}  // namespace

// Tells a selector from a plain field name by its punctuation. ".price", "a.b.c" and "ul > li" are
// selectors; "a.b", "h3 a" and a lone "." are taken as names.
bool is_css_selector(std::string_view s) {
  if (s.find_first_of("[]>#") != std::string_view::npos) return true;
  if (std::count(s.begin(), s.end(), '.') >= 2) return true;
  return s.starts_with('.') && s.size() > 1;
}

// Guesses from the selector's text whether an address or visible text is wanted. The image test
// comes first, so "a[href] img" gives src although it also starts like a link; ".card-link" gives
// href and ".price" gives text.
std::string infer_css_extract_type(std::string_view selector) {
  const std::string s = ascii_lower(selector);
  if (s.find("img") != std::string::npos || s.ends_with("image]") ||
      s.find("[src]") != std::string::npos) {
    return "src";
  }
  if (s.starts_with("a[") || s.starts_with("a ") || s.find("link") != std::string::npos) {
    return "href";
  }
  return "text";
}

// Yields one spec per requested field in the same order. The key keeps the caller's spelling, so a
// record carries the name that was asked for even when an alias decides how it is read.
std::vector<CardFieldSpec> resolve_card_fields(const std::vector<std::string>& fields) {
  std::vector<CardFieldSpec> specs;
  specs.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& raw = fields[i];
    // The position makes the extractor's function name unique, even when a field is requested
    // twice.
    CardFieldSpec spec{.idx = static_cast<int>(i), .key = raw};
    if (is_css_selector(raw)) {
      // The joined name has to match one of the css_ kinds in reader_of.
      spec.kind = "css_" + infer_css_extract_type(raw);
      spec.selectors = {raw};
      specs.push_back(std::move(spec));
      continue;
    }
    // Only the request is lowered here, so the alias and field tables must hold lower-case names
    // to match.
    std::string canonical = ascii_lower(raw);
    for (const FieldAlias& alias : FIELD_ALIASES) {
      if (alias.alias == canonical) {
        canonical = std::string(alias.canonical);
        // One alias step only: the canonical name is not looked up again.
        break;
      }
    }
    const auto row = std::find_if(FIELD_SELECTORS.begin(), FIELD_SELECTORS.end(),
                                  [&](const FieldSelectorRow& r) { return r.field == canonical; });
    if (canonical == "cover") {
      spec.kind = "cover";
      // The row is read directly, so FIELD_SELECTORS has to keep its "cover" entry.
      spec.selectors = to_strings(row->selectors);
    } else if (canonical == "link" || canonical == "sku") {
      // These names double as kinds and need no selectors.
      spec.kind = canonical;
    } else {
      spec.kind = "text";
      // An unknown name is no error; it is read as text through the default selectors.
      spec.selectors = row != FIELD_SELECTORS.end() ? to_strings(row->selectors)
                                                    : to_strings(DEFAULT_TEXT_SELECTORS);
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Assembles the script in order of need: constants, shared readers, one extractor per field, the
// FIELDS table, then the main part. The opening line starts a function that the end of
// kProgramMain closes and calls, so the pieces only work together.
std::string build_card_program(const std::vector<CardFieldSpec>& field_specs,
                               const std::optional<std::string>& item_selector,
                               std::int64_t item_limit) {
  Json card_selectors = Json::array();
  if (item_selector) {
    // A given selector is the only candidate; when it matches nothing there is no fallback to the
    // automatic ones.
    card_selectors.push_back(*item_selector);
  } else {
    for (std::string_view sel : AUTO_ITEM_SELECTORS) card_selectors.push_back(std::string(sel));
  }

  std::string program = "(() => {\n";
  // The script clamps this to the range from 0 to the number of cards: 30 cards with limit 50 give
  // 30 rounds, and a negative limit gives none.
  program += "  const ITEM_LIMIT = " + std::to_string(item_limit) + ";\n";
  program += "  const itemSelectors = " + js_literal(card_selectors) + ";\n";
  program += kProgramHelpers;

  // Collected apart from the program, because the loop adds the extractor functions there while
  // the table grows.
  std::string table = "  const FIELDS = [";
  for (const CardFieldSpec& spec : field_specs) {
    const std::string name = "_extract_f" + std::to_string(spec.idx);
    const auto [reader, takes_selectors] = reader_of(spec.kind);
    program += "  function " + name + "(card) { return " + std::string(reader) + "(card";
    if (takes_selectors) program += ", " + js_literal(Json(spec.selectors));
    program += "); }\n";
    // For the first field "title" this adds ["title", _extract_f0]. Pairs keep the request order;
    // a repeated key is written twice into the same record, and the later value stays.
    table += "\n    [" + js_literal(Json(spec.key)) + ", " + name + "],";
  }
  program += table + "\n  ];\n";
  // Comes last because it uses everything defined above. It drops cards whose fields are all empty
  // but numbers cards before that, so the index of the stored records can have gaps, such as 0, 2,
  // 3.
  program += kProgramMain;
  return program;
}

}  // namespace gleanstack::actions
