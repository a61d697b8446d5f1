// Card field tables and the in-page program that reads the item cards of a list page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gleanstack::actions {

// Lower-cased field name -> canonical field.
struct FieldAlias {
  std::string_view alias;
  std::string_view canonical;
};

inline constexpr std::array<FieldAlias, 17> FIELD_ALIASES{{
    {"image_link", "cover"},
    {"image", "cover"},
    {"img", "cover"},
    {"pic", "cover"},
    {"picture", "cover"},
    {"thumb", "cover"},
    {"thumbnail", "cover"},
    {"cover_url", "cover"},
    {"image_url", "cover"},
    {"url", "link"},
    {"href", "link"},
    {"title_text", "title"},
    {"name", "title"},
    {"description", "desc"},
    {"summary", "desc"},
    {"store", "shop"},
    {"shop_name", "shop"},
}};

namespace card_selectors {
inline constexpr std::string_view kTitle[] = {
    ".title", "[class*='title']", "[class*='name']", "h1", "h2", "h3", "span", "p"};
inline constexpr std::string_view kCover[] = {"img[class*='cover']", "[class*='cover'] img",
                                              "picture img", "img", "video"};
inline constexpr std::string_view kAuthor[] = {".author", "[class*='author']", "[class*='user']",
                                               "[class*='nickname']", "[class*='shop']"};
inline constexpr std::string_view kLikes[] = {"[class*='like']", "[class*='favor']",
                                              "[class*='vote']", "[class*='count']"};
inline constexpr std::string_view kDesc[] = {".desc", "[class*='desc']", ".description",
                                             "[class*='intro']", "p"};
inline constexpr std::string_view kPrice[] = {"[class*='price']", "[class*='amount']",
                                              "[class*='money']", "[class*='value']"};
inline constexpr std::string_view kShop[] = {"[class*='shop']", "[class*='store']",
                                             "[class*='merchant']", "[class*='seller']"};
}  // namespace card_selectors

// Canonical field -> the selectors tried inside a card, in order.
struct FieldSelectorRow {
  std::string_view field;
  std::span<const std::string_view> selectors;
};

inline constexpr std::array<FieldSelectorRow, 7> FIELD_SELECTORS{{
    {"title", card_selectors::kTitle},
    {"cover", card_selectors::kCover},
    {"author", card_selectors::kAuthor},
    {"likes", card_selectors::kLikes},
    {"desc", card_selectors::kDesc},
    {"price", card_selectors::kPrice},
    {"shop", card_selectors::kShop},
}};

// Text selectors for a field name that has no row of its own.
inline constexpr std::array<std::string_view, 8> DEFAULT_TEXT_SELECTORS{
    "[class*='title']", "[class*='name']", "[class*='desc']", "h1", "h2", "h3", "p", "span"};

// Card selectors tried in order when the caller names none; the first that matches wins.
inline constexpr std::array<std::string_view, 13> AUTO_ITEM_SELECTORS{
    "article[data-testid='productTile']",
    "article.productTileGrid",
    "article[data-purpose*='productTileGrid']",
    "div.plugin_goodsCardWrapper[data-sku]",
    "a.doubleCardWrapperAdapt--mEcC7olq",
    "article",
    "section.note-item",
    "div[class*='item-card']",
    "div[class*='product-item']",
    "div[class*='product-card']",
    "li",
    "div[data-item]",
    "div[class*='grid-item']",
};

// One resolved field of a card record.
struct CardFieldSpec {
  int idx = 0;                         // position in the requested list; names its extractor
  std::string key;                     // the record key: the field name as requested
  std::vector<std::string> selectors;  // the selectors its extractor tries
  std::string kind;  // "css_src", "css_href", "css_text", "cover", "link", "sku" or "text"

  bool operator==(const CardFieldSpec&) const = default;
};

// Whether a field name is a CSS selector rather than a semantic name.
bool is_css_selector(std::string_view s);

// What a CSS field name reads: "src", "href" or "text".
std::string infer_css_extract_type(std::string_view selector);

// One spec per field name, in the same order.
std::vector<CardFieldSpec> resolve_card_fields(const std::vector<std::string>& fields);

// The page program: one function expression, called at once, whose value is
// {"matched_selector": text or null, "items": [card records]}.
std::string build_card_program(const std::vector<CardFieldSpec>& field_specs,
                               const std::optional<std::string>& item_selector,
                               std::int64_t item_limit);

}  // namespace gleanstack::actions
