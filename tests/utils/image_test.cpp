/*
 * Tests image conversion, the rewriting of images in messages, image parts and the image download.
 * Pictures are made in memory with libvips, so sizes, colours and damage are known, and results
 * are judged by reading PNG header bytes and single pixels. ImageServerTest keeps a table of named
 * answers behind one route; a test fills it with serve(), passes the addresses to the code under
 * test and then checks the results, the hit counts and the headers received. Two kinds of failure
 * are told apart: an unusable image gives no result, while input of the wrong shape throws.
 */
#include "gleanstack/utils/image.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::utils {
namespace {

using gleanstack::testing::LogCapture;
using gleanstack::testing::TempDir;

// ---- Pictures made for the tests ----------------------------------------------------------

struct VipsRef {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Image = std::unique_ptr<VipsImage, VipsRef>;

// Takes over a buffer that libvips or GLib allocated: copies it out and frees it with g_free, so
// data must not be used after the call.
std::string take_buffer(void* data, size_t size) {
  std::string out(static_cast<const char*>(data), size);
  g_free(data);
  return out;
}

// A picture of one colour; `bands` 1 (grey), 3 (RGB) or 4 (RGBA).
Image solid(int w, int h, std::vector<double> colour) {
  VIPS_INIT("image_test");
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", static_cast<int>(colour.size()), nullptr), 0);
  // Each band is computed as in * 0 + colour, so a band of 200 is 200 in every pixel; uchar brings
  // the float result back to 8 bits.
  std::vector<double> zero(colour.size(), 0.0);
  VipsImage* out = nullptr;
  EXPECT_EQ(vips_linear(black, &out, zero.data(), colour.data(), static_cast<int>(colour.size()),
                        "uchar", TRUE, nullptr),
            0);
  g_object_unref(black);
  // The tag tells savers and colour conversions how to read the bands: one band is grey, three or
  // four are sRGB with alpha as the fourth.
  out->Type = colour.size() < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return Image(out);
}

// The same colour in 16 bits per channel.
std::string png16(int w, int h, std::vector<double> colour) {
  Image eight = solid(w, h, colour);
  VipsImage* wide = nullptr;
  EXPECT_EQ(vips_colourspace(eight.get(), &wide, VIPS_INTERPRETATION_RGB16, nullptr), 0);
  Image held(wide);
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(vips_pngsave_buffer(wide, &data, &size, "bitdepth", 16, nullptr), 0);
  return take_buffer(data, size);
}

std::string png_of(VipsImage* image) {
  void* data = nullptr;
  size_t size = 0;
  // Compression 1 keeps encoding quick; one test writes a picture of almost 90 million pixels.
  EXPECT_EQ(vips_pngsave_buffer(image, &data, &size, "compression", 1, nullptr), 0);
  return take_buffer(data, size);
}

std::string png(int w, int h, std::vector<double> colour = {200, 100, 50}) {
  return png_of(solid(w, h, std::move(colour)).get());
}

std::string jpeg(int w, int h) {
  void* data = nullptr;
  size_t size = 0;
  Image image = solid(w, h, {20, 120, 220});
  EXPECT_EQ(vips_jpegsave_buffer(image.get(), &data, &size, nullptr), 0);
  return take_buffer(data, size);
}

std::string webp(int w, int h) {
  void* data = nullptr;
  size_t size = 0;
  Image image = solid(w, h, {20, 120, 220});
  EXPECT_EQ(vips_webpsave_buffer(image.get(), &data, &size, nullptr), 0);
  return take_buffer(data, size);
}

// A two-frame animation: a red frame, then a blue one.
std::string two_frame_gif(int w, int h) {
  Image red = solid(w, h, {255, 0, 0});
  Image blue = solid(w, h, {0, 0, 255});
  VipsImage* joined = nullptr;
  // libvips keeps an animation as one tall strip. For 10x6 the strip is 10x12, and a page-height
  // of 6 tells the GIF writer to cut it into two frames.
  EXPECT_EQ(vips_join(red.get(), blue.get(), &joined, VIPS_DIRECTION_VERTICAL, nullptr), 0);
  Image frames(joined);
  vips_image_set_int(frames.get(), "page-height", h);
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(vips_gifsave_buffer(frames.get(), &data, &size, nullptr), 0);
  return take_buffer(data, size);
}

// A JPEG without its JFIF or Exif segment: the codec reads it, the signature sniff does not.
std::string bare_jpeg() {
  std::string j = jpeg(8, 8);
  // Bytes 0 and 1 are the start marker and the segments follow at 2. Markers 0xffe0 to 0xffef are
  // application segments; they are removed one by one until another kind comes first.
  while (j.size() > 6 && static_cast<unsigned char>(j[2]) == 0xff &&
         (static_cast<unsigned char>(j[3]) & 0xf0) == 0xe0) {
    // The stored length counts its own two bytes but not the marker, hence the 2 added below: a
    // length of 0x0010 is 16, and 18 bytes go.
    const std::size_t length =
        (static_cast<unsigned char>(j[4]) << 8) | static_cast<unsigned char>(j[5]);
    j.erase(2, 2 + length);
  }
  EXPECT_FALSE(sniff_image_kind(j).has_value());
  return j;
}

// The percentages make the rect cover whatever size is given, and inner comes after it, so it is
// drawn on top.
std::string svg(int w, int h, const std::string& inner = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "width=\"" +
         std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\"><rect width=\"100%\" height=\"100%\" fill=\"#336699\"/>" + inner + "</svg>";
}

// What a PNG's header says.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = -1;
};

// Big-endian, as PNG stores it: 00 00 08 00 is 2048. The cast to unsigned char comes first because
// char may be signed, and a byte of 0xff would otherwise widen to all ones.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

PngHeader png_header(std::string_view b) {
  EXPECT_TRUE(b.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(b.substr(12, 4), "IHDR");
  // 33 bytes are the 8 of the signature plus a whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. The data starts at 16 with width and height, then bit depth and colour type.
  if (b.size() < 33) return {};
  return {be32(b, 16), be32(b, 20), static_cast<unsigned char>(b[24]),
          static_cast<unsigned char>(b[25])};
}

// The colour of the pixel at (x, y) of a PNG.
std::vector<double> pixel(const std::string& png_bytes, int x = 0, int y = 0) {
  // libvips reads from png_bytes without copying them and decodes only when the point is asked
  // for, so the text has to live as long as image.
  VipsImage* image = vips_image_new_from_buffer(png_bytes.data(), png_bytes.size(), "", nullptr);
  Image held(image);
  double* values = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(image, &values, &n, x, y, nullptr), 0);
  std::vector<double> out(values, values + n);
  g_free(values);
  return out;
}

std::string base64_decoded(const std::string& text) {
  gsize size = 0;
  guchar* data = g_base64_decode(text.c_str(), &size);
  return take_buffer(data, size);
}

// ---- Conversion --------------------------------------------------------------------------

TEST(ImageConvertTest, SizesAreScaledDownAndCutTowardZero) {
  struct Case {
    int w, h;
    std::int64_t max_side;
    int out_w, out_h;  // 0: no result
  };
  // The longer side is brought to max_side and both sides are cut to whole numbers: 3000x5000
  // gives 3000 * 2048 / 5000 = 1228.8, so 1228. 2215x1000 ends at 2047 because the ratio is
  // rounded first and 2215 times it falls just below 2048. 10000x3 would have a height of 0.6, cut
  // to 0, and gives no result, as does a max_side of 0 or less. Pictures within the limit are not
  // enlarged.
  const std::vector<Case> cases = {
      {4000, 3000, 2048, 2048, 1536},
      {3000, 5000, 2048, 1228, 2048},
      {4096, 1024, 2048, 2048, 512},
      {2049, 2049, 2048, 2048, 2048},
      {2215, 1000, 2048, 2047, 924},
      {2048, 100, 2048, 2048, 100},
      {1000, 800, 2048, 1000, 800},
      {300, 200, 100, 100, 66},
      {10000, 3, 2048, 0, 0},
      {50, 40, 0, 0, 0},
      {50, 40, -5, 0, 0},
  };
  for (const Case& c : cases) {
    const auto out = _bytes_to_png(png(c.w, c.h), c.max_side);
    const std::string name =
        std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.max_side);
    if (c.out_w == 0) {
      EXPECT_FALSE(out.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << name;
    const PngHeader header = png_header(*out);
    EXPECT_EQ(header.width, static_cast<std::uint32_t>(c.out_w)) << name;
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.out_h)) << name;
    EXPECT_EQ(header.bit_depth, 8) << name;
    EXPECT_EQ(header.colour_type, 2) << name;  // truecolour, no alpha
  }
}

TEST(ImageConvertTest, FormatsBecomeEightBitRgb) {
  // Fully transparent, so blending it onto a background would lose 10, 20, 30; the expected colour
  // shows that alpha is just cut off.
  Image transparent = solid(6, 4, {10, 20, 30, 0});
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;
    std::vector<double> colour;  // of pixel (0, 0)
  };
  const std::vector<Case> cases = {
      {"grey", png(6, 4, {90}), 6, 4, {90, 90, 90}},
      {"alpha dropped, stored colour kept", png_of(transparent.get()), 6, 4, {10, 20, 30}},
      {"sixteen bits", png16(6, 4, {200, 100, 50}), 6, 4, {200, 100, 50}},
      {"jpeg", jpeg(32, 16), 32, 16, {}},
      {"webp", webp(32, 16), 32, 16, {}},
      {"jpeg without JFIF", bare_jpeg(), 8, 8, {}},
      {"animation: first frame", two_frame_gif(10, 6), 10, 6, {255, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto out = _bytes_to_png(c.bytes);
    ASSERT_TRUE(out.has_value()) << c.name;
    const PngHeader header = png_header(*out);
    EXPECT_EQ(header.width, static_cast<std::uint32_t>(c.w)) << c.name;
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.h)) << c.name;
    EXPECT_EQ(header.bit_depth, 8) << c.name;
    EXPECT_EQ(header.colour_type, 2) << c.name;
    if (!c.colour.empty()) {
      EXPECT_EQ(pixel(*out), c.colour) << c.name;
    }
  }
}

TEST(ImageConvertTest, UnreadableInputGivesNothing) {
  const std::string good_png = png(64, 64);
  const std::string good_jpeg = jpeg(64, 64);
  // Damage anywhere in a PNG: a bit flipped inside its pixel data.
  std::string flipped = good_png;
  // The file ends with a 12-byte IEND chunk and, before it, the 4-byte checksum of the image data,
  // so the 20th byte from the end still belongs to that data and its checksum no longer fits.
  flipped[flipped.size() - 20] ^= 0x01;
  // Readable, but more pixels than the bound allows.
  const std::string too_large = png(17896, 5000, {7});
  // The last case has 17896 * 5000 = 89,480,000 pixels. The damaged files keep a valid start, so a
  // good signature alone must not be enough.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"html", "<!doctype html><html><body>Not found</body></html>"},
      {"truncated png", good_png.substr(0, good_png.size() / 2)},
      {"truncated jpeg", good_jpeg.substr(0, good_jpeg.size() / 2)},
      {"svg is no bitmap", svg(10, 10)},
      {"png with a flipped bit", flipped},
      {"too many pixels", too_large},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(_bytes_to_png(bytes).has_value()) << name;
}

TEST(ImageConvertTest, SvgIsRenderedAtTheWidthAsked) {
  struct Case {
    std::string svg;
    std::int64_t max_side;
    int out_w, out_h;
  };
  // Unlike bitmaps, drawings are also scaled up to max_side: 100x50 becomes 2048x1024 and 16x16 at
  // 64 becomes 64x64. The longer side decides, so 100x400 gets a width of 100 * 2048 / 400 = 512.
  const std::vector<Case> cases = {
      {svg(100, 50), 2048, 2048, 1024},
      {svg(100, 400), 2048, 512, 2048},
      {svg(16, 16), 64, 64, 64},
  };
  for (const Case& c : cases) {
    const auto out = _svg_to_png(c.svg, c.max_side);
    ASSERT_TRUE(out.has_value()) << c.svg;
    const PngHeader header = png_header(*out);
    EXPECT_EQ(header.width, static_cast<std::uint32_t>(c.out_w));
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.out_h));
    EXPECT_EQ(header.colour_type, 2);
    EXPECT_EQ(header.bit_depth, 8);
  }
  EXPECT_EQ(pixel(*_svg_to_png(svg(10, 10), 20)), (std::vector<double>{0x33, 0x66, 0x99}));
  EXPECT_FALSE(_svg_to_png("not an svg").has_value());
  EXPECT_FALSE(_svg_to_png(png(10, 10)).has_value());
  EXPECT_FALSE(_svg_to_png(svg(10, 10), 0).has_value());
  // So tall that the render would pass the pixel bound.
  EXPECT_FALSE(_svg_to_png(svg(1, 100000)).has_value());
}

// ---- A loopback image server ---------------------------------------------------------------

class ImageServerTest : public ::testing::Test {
 protected:
  struct Served {
    int status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::string encoding;  // Content-Encoding
    std::string location;  // a redirect
  };

  void SetUp() override {
    // One pattern serves all names: the part after /r/ is the key, and a query is not part of it.
    // The table is read at request time, so serve() may be called after start().
    server_.server().Get(R"(/r/([^?]*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           const std::string name = req.matches[1];
                           // Counted before the lookup, so requests for names without an answer
                           // are seen too. Headers are kept from the last request only.
                           ++hits_[name];
                           headers_[name] = req.headers;
                           const auto it = routes_.find(name);
                           if (it == routes_.end()) {
                             res.status = 404;
                             return;
                           }
                           const Served& s = it->second;
                           res.status = s.status;
                           if (!s.location.empty()) res.set_header("Location", s.location);
                           if (!s.encoding.empty()) res.set_header("Content-Encoding", s.encoding);
                           if (!s.content_type.empty())
                             res.set_header("Content-Type", s.content_type);
                           res.body = s.body;
                         });
    server_.start();
  }

  void serve(const std::string& name, Served served) {
    std::lock_guard lock(mutex_);
    routes_[name] = std::move(served);
  }
  std::string url(const std::string& name) const { return server_.url("/r/" + name); }
  int hits(const std::string& name) {
    std::lock_guard lock(mutex_);
    return hits_[name];
  }
  std::string request_header(const std::string& name, const std::string& header) {
    std::lock_guard lock(mutex_);
    auto it = headers_[name].find(header);
    return it == headers_[name].end() ? "" : it->second;
  }

  static std::string gzip_fixture() {
    return gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() / "images" /
                                          "dot.png.gz");
  }

  gleanstack::testing::TestServer server_;
  // Guards the three maps: handlers use them on server threads while the test thread fills and
  // reads them.
  std::mutex mutex_;
  std::map<std::string, Served> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, httplib::Headers> headers_;
};

TEST_F(ImageServerTest, WebImagesBecomePngDataAddresses) {
  // Puts 55 + 40 + 17 = 112 characters before the start tag, too far down for the search of the
  // body's beginning. Only an address that ends in .svg, in either case, then marks the body as a
  // drawing.
  const std::string xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n" +
                               std::string(40, ' ') + "<!-- drawing -->\n";
  serve("ok.png", {.content_type = "image/png", .body = png(4000, 1000)});
  serve("photo", {.content_type = "image/jpeg; charset=binary", .body = jpeg(40, 30)});
  serve("zipped", {.content_type = "image/png", .body = gzip_fixture(), .encoding = "gzip"});
  serve("hop", {.status = 302, .location = "/r/ok.png"});
  serve("to-file", {.status = 302, .location = "file:///etc/hostname"});
  // Drawings are known by their start tag after white space, whatever the address.
  serve("drawing", {.content_type = "text/plain", .body = "\n\t  " + svg(4, 2)});
  // An upper-case start tag goes to the renderer too, which refuses it (no bitmap retry).
  serve("upper", {.content_type = "image/svg+xml",
                  .body = "\n\t  <SVG xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" "
                          "height=\"2\"><rect width=\"4\" height=\"2\"/></SVG>"});
  serve("drawing.svg", {.body = xml_head + svg(10, 20)});
  serve("drawing.SVG", {.body = xml_head + svg(10, 20)});
  serve("page", {.content_type = "text/html", .body = "<html><body>hello</body></html>"});
  serve("empty", {.content_type = "image/png"});
  serve("partial", {.status = 206, .content_type = "image/png", .body = png(10, 10)});
  serve("other", {.status = 203, .content_type = "image/png", .body = png(10, 10)});

  struct Case {
    std::string address;
    int w, h;  // 0: no image
  };
  // Only a plain 200 with a readable picture counts: 203 and 206 are refused although their bodies
  // are good PNGs. Redirects are followed, but not to file:. Sizes follow the limit of 2048:
  // 4000x1000 becomes 2048x512, and the 4x2 drawing is enlarged to 2048x1024.
  const std::vector<Case> cases = {
      {url("ok.png"), 2048, 512},
      {url("photo"), 40, 30},
      {url("zipped"), 1, 1},
      {url("hop"), 2048, 512},
      {url("to-file"), 0, 0},
      {url("drawing"), 2048, 1024},
      {url("upper"), 0, 0},
      {url("drawing.SVG"), 1024, 2048},
      {url("drawing.svg") + "?v=2", 0, 0},  // "<svg" too late and the address ends otherwise
      {url("page"), 0, 0},
      {url("empty"), 0, 0},
      {url("partial"), 0, 0},
      {url("other"), 0, 0},
      {url("missing"), 0, 0},
      {"http://127.0.0.1:9/nothing.png", 0, 0},
  };
  for (const Case& c : cases) {
    const auto data_url = _maybe_convert_to_data_url(c.address);
    if (c.w == 0) {
      EXPECT_FALSE(data_url.has_value()) << c.address;
      continue;
    }
    ASSERT_TRUE(data_url.has_value()) << c.address;
    ASSERT_TRUE(data_url->starts_with("data:image/png;base64,")) << c.address;
    const PngHeader header = png_header(base64_decoded(data_url->substr(22)));
    EXPECT_EQ(header.width, static_cast<std::uint32_t>(c.w)) << c.address;
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.h)) << c.address;
    EXPECT_EQ(header.colour_type, 2) << c.address;
  }
  EXPECT_EQ(request_header("photo", "User-Agent"), UA);
  EXPECT_EQ(request_header("photo", "Referer"), "http://");
}

TEST_F(ImageServerTest, MessagesKeepTheirShapeAndLoseBadImages) {
  serve("a.png", {.content_type = "image/png", .body = png(8, 8)});
  serve("bad.png", {.content_type = "image/png", .body = "garbage"});
  const Json text_part = {{"type", "text"}, {"text", "look"}};
  const Json data_part = {{"type", "image_url"},
                          {"image_url", {{"url", "data:image/png;base64,AA"}}}};
  const Json path_part = {{"type", "image_url"}, {"image_url", {{"url", "/tmp/x.png"}}}};
  const Json upper_part = {{"type", "image_url"},
                           {"image_url", {{"url", "HTTP://" + url("a.png").substr(7)}}}};
  const Json blank_part = {{"type", "image_url"}, {"image_url", {{"url", " " + url("a.png")}}}};
  const Json no_url = {{"type", "image_url"}, {"image_url", {{"detail", "low"}}}};
  const Json no_image_url = {{"type", "image_url"}};
  const Json number_url = {{"type", "image_url"}, {"image_url", {{"url", 7}}}};
  // The one part that should be converted; detail and x are there to show that extra fields do not
  // survive.
  const Json web_part = {
      {"type", "image_url"}, {"image_url", {{"url", url("a.png")}, {"detail", "low"}}}, {"x", 1}};
  const Json bad_part = {{"type", "image_url"}, {"image_url", {{"url", url("bad.png")}}}};

  const Json messages = Json::array({
      {{"role", "system"}, {"content", "plain text"}},
      {{"role", "user"}},
      {{"role", "user"}, {"content", Json::array({text_part})}, {"name", "u"}},
      {{"role", "user"},
       {"content", Json::array({text_part, data_part, path_part, upper_part, blank_part, no_url,
                                no_image_url, number_url, web_part, "loose"})}},
      {{"role", "user"}, {"content", Json::array({bad_part})}},
  });
  const Json before = messages;
  LogCapture logs;
  const Json out = _normalize_images_in_messages(messages, &logging::get_logger());
  EXPECT_EQ(messages, before);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], messages[0]);
  EXPECT_EQ(out[1], messages[1]);
  EXPECT_EQ(out[2], messages[2]);
  // Sorted keys would begin with content; role in front shows that the order of insertion is kept.
  EXPECT_EQ(out[2].items().begin().key(), "role");
  const Json& parts = out[3]["content"];
  ASSERT_EQ(parts.size(), 10u);
  // Index 8, the web image, is left out. The others come back as they were, including parts
  // without a usable address and the loose text.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_EQ(parts[i], messages[3]["content"][i]) << i;
  // Only type and image_url remain in the converted part, and only url inside image_url.
  EXPECT_EQ(parts[8].size(), 2u);
  EXPECT_EQ(parts[8]["type"], "image_url");
  EXPECT_EQ(parts[8]["image_url"].size(), 1u);
  EXPECT_TRUE(
      parts[8]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(out[4]["content"], Json::array());  // the message stays, its image goes
  EXPECT_EQ(logs.texts("warning"),
            (std::vector<std::string>{"[image-sanitize] 跳过不可识别图片: " + url("bad.png")}));
  EXPECT_EQ(hits("a.png"), 1);  // upper-case and blank-led addresses are not fetched

  logs.clear();
  // The logger is optional: without one the bad image still goes, but silently.
  EXPECT_EQ(_normalize_images_in_messages(Json::array({messages[4]}))[0]["content"], Json::array());
  EXPECT_TRUE(logs.texts("warning").empty());

  const Json text_image_url = {{"type", "image_url"}, {"image_url", url("a.png")}};
  const Json null_image_url = {{"type", "image_url"}, {"image_url", nullptr}};
  // An image_url that is itself a text or null throws, while the parts above that lack image_url,
  // or whose url is a number, pass unchanged. The remaining cases are arguments that are no list
  // and a message that is no map.
  for (const Json& bad : {Json(nullptr), Json("x"), Json::object(), Json::array({"not a map"}),
                          Json::array({{{"content", Json::array({text_image_url})}}}),
                          Json::array({{{"content", Json::array({null_image_url})}}})}) {
    EXPECT_THROW(_normalize_images_in_messages(bad), TypeError) << bad;
  }
}

TEST_F(ImageServerTest, ExternalResourcesOfAnSvgAreNeverLoaded) {
  serve("pixel.png", {.content_type = "image/png", .body = png(4, 4)});
  // Two references, one to the web and one to a local file. The drawing must still render, and the
  // count of 0 shows that the first was not even asked for.
  const std::string drawing =
      svg(20, 20,
          "<image width=\"20\" height=\"20\" xlink:href=\"" + url("pixel.png") +
              "\"/><image width=\"20\" height=\"20\" href=\"file:///etc/hostname\"/>");
  EXPECT_TRUE(_svg_to_png(drawing, 40).has_value());
  EXPECT_EQ(hits("pixel.png"), 0);
}

// ---- Image parts from addresses and files ----------------------------------------------

TEST(ImagePartTest, AddressesDataAndFiles) {
  // One-letter contents make the expected base64 easy to follow: j is ag== and t is dA==. The
  // bytes are no pictures, so the media type can only come from the file name.
  TempDir dir;
  gleanstack::testing::write_file(dir / "a.PNG", "png-bytes");
  gleanstack::testing::write_file(dir / "b.jpg", "j");
  gleanstack::testing::write_file(dir / "c.jpeg", "j");
  gleanstack::testing::write_file(dir / "d.tiff", "t");
  gleanstack::testing::write_file(dir / "e.svg", "s");
  gleanstack::testing::write_file(dir / "f.ico", "i");
  gleanstack::testing::write_file(dir / "noext", "n");
  gleanstack::testing::write_file(dir / ".hidden", "h");
  gleanstack::testing::write_file(dir / "dot.", "d");
  const std::string root = dir.path().string() + "/";
  auto part = [](const std::string& url) {
    return Json{{"type", "image_url"}, {"image_url", {{"url", url}, {"detail", "high"}}}};
  };
  struct Case {
    std::string input;
    std::string url;
  };
  // The extension is taken in lower case. jpg is kept as it stands, others such as tiff, svg and
  // ico become jpeg, and a name without an extension becomes jpg. A leading dot makes no
  // extension, but a dot at the end counts as one and gives jpeg.
  const std::vector<Case> cases = {
      {"  https://example.com/a.png \n", "https://example.com/a.png"},
      {"HtTpS://example.com/b", "HtTpS://example.com/b"},
      {"data:image/gif;base64,R0lG", "data:image/gif;base64,R0lG"},
      {root + "a.PNG", "data:image/png;base64,cG5nLWJ5dGVz"},
      {root + "b.jpg", "data:image/jpg;base64,ag=="},
      {root + "c.jpeg", "data:image/jpeg;base64,ag=="},
      {root + "d.tiff", "data:image/jpeg;base64,dA=="},
      {root + "e.svg", "data:image/jpeg;base64,cw=="},
      {root + "f.ico", "data:image/jpeg;base64,aQ=="},
      {root + "noext", "data:image/jpg;base64,bg=="},
      {root + ".hidden", "data:image/jpg;base64,aA=="},
      {root + "dot.", "data:image/jpeg;base64,ZA=="},
  };
  for (const Case& c : cases) EXPECT_EQ(_prepare_image_part(c.input), part(c.url)) << c.input;

  // None of these is a web address, a data: text in lower case or an existing file. The message
  // repeats the input untrimmed, blanks included.
  for (const std::string& bad :
       {std::string(""), std::string(" nowhere.png "), std::string("DATA:image/png;base64,AA"),
        std::string("http:/one-slash"), std::string("ftp://x/y.png")}) {
    try {
      _prepare_image_part(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "无效的图片输入：" + bad);
    }
  }
  EXPECT_THROW(_prepare_image_part(dir.path().string()), OSError);

  EXPECT_TRUE(_is_http_url_strict(" http://a"));
  EXPECT_TRUE(_is_http_url_strict("HTTPS://a"));
  EXPECT_FALSE(_is_http_url_strict("http:/a"));
  EXPECT_FALSE(_is_http_url_strict("ftp://a"));
}

// ---- Download --------------------------------------------------------------------------

TEST(ImageDownloadHelpersTest, ExtensionHintsAndDigests) {
  // Parameters after the semicolon, case and outer blanks do not matter; an absent, empty or
  // unknown type gives nullopt, not a default.
  EXPECT_EQ(_suggest_ext_from_content_type("IMAGE/PNG; name=a"), ".png");
  EXPECT_EQ(_suggest_ext_from_content_type(" image/svg+xml "), ".svg");
  EXPECT_EQ(_suggest_ext_from_content_type("image/vnd.microsoft.icon"), ".ico");
  EXPECT_EQ(_suggest_ext_from_content_type("text/html"), std::nullopt);
  EXPECT_EQ(_suggest_ext_from_content_type(""), std::nullopt);
  EXPECT_EQ(_suggest_ext_from_content_type(std::nullopt), std::nullopt);
  EXPECT_EQ(_suggest_ext_from_content_type("image/x-unknown-kind"), std::nullopt);

  struct QueryCase {
    const char* query;
    std::optional<std::string> ext;
  };
  // An empty format moves on to type, but for a repeated name the first value counts, so
  // format=&format=png gives nothing. The value is not checked here: image/png becomes .image/png,
  // which _pick_best_ext later passes over.
  for (const QueryCase& c : std::vector<QueryCase>{{"format=jpg", ".jpg"},
                                                   {"format=&type=gif", ".gif"},
                                                   {"type=image/png", ".image/png"},
                                                   {"ext=.WebP", ".webp"},
                                                   {"format=&format=png", std::nullopt},
                                                   {"x=1", std::nullopt},
                                                   {"", std::nullopt}}) {
    EXPECT_EQ(_suggest_ext_from_query(urlparse(std::string("http://h/p?") + c.query)), c.ext)
        << c.query;
  }

  EXPECT_EQ(_imghdr_to_ext("jpeg"), ".jpg");
  EXPECT_EQ(_imghdr_to_ext("tiff"), ".tiff");
  EXPECT_EQ(_imghdr_to_ext("pbm"), std::nullopt);
  EXPECT_EQ(_imghdr_to_ext(std::nullopt), std::nullopt);

  // The order of preference is third, fourth, second, first, and a value that is not accepted is
  // passed over: .svg in third place gives way to .jpg in fourth. The result is in lower case, and
  // .img stands in when nothing is left.
  EXPECT_EQ(_pick_best_ext(".jpeg", ".webp", ".png", ".jpg"), ".png");
  EXPECT_EQ(_pick_best_ext(".jpeg", ".webp", ".svg", ".jpg"), ".jpg");
  EXPECT_EQ(_pick_best_ext(".JPEG", ".webp", std::nullopt, std::nullopt), ".webp");
  EXPECT_EQ(_pick_best_ext(".JPEG", ".image/png", ".ico", std::nullopt), ".jpeg");
  EXPECT_EQ(_pick_best_ext("", std::nullopt, ".svg", std::nullopt), ".img");

  EXPECT_EQ(_content_hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sniff_image_kind(std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10)), "jpeg");
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(sniff_image_kind(std::string_view("II*\x00", 4)), "tiff");
  EXPECT_EQ(sniff_image_kind(std::string_view("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(sniff_image_kind("<html>"), std::nullopt);
}

TEST(ImageDownloadHelpersTest, AddressLists) {
  EXPECT_EQ(_normalize_url("  //cdn.example.com/a.png  "), "https://cdn.example.com/a.png");
  EXPECT_EQ(_normalize_url("   "), "");
  // Seven entries, two kept. The second equals the first once that has its scheme; data:, ftp:,
  // the number and the address with an open bracket are dropped. The kept addresses stay in the
  // case they came in.
  EXPECT_EQ(
      _filter_image_urls_from_list(Json::array(
          {"//cdn.example.com/a.png", "https://cdn.example.com/a.png", "data:image/png;base64,A",
           "ftp://cdn.example.com/b.png", "HTTP://Cdn.example.com/C.png", 5, "http://[::1"})),
      Json::array({"https://cdn.example.com/a.png", "HTTP://Cdn.example.com/C.png"}));
  // A missing images entry, or one that is not a list, gives an empty list; an argument that is
  // itself of the wrong kind throws, as the last checks show.
  EXPECT_EQ(_collect_article_image_sources_from_list(Json::object()), Json::array());
  EXPECT_EQ(_collect_article_image_sources_from_list(
                {{"images", Json::array({3, nullptr, "https://img.example.com/x.jpg"})}}),
            Json::array({{{"url", "https://img.example.com/x.jpg"}, {"origin", "list"}}}));
  EXPECT_EQ(_collect_article_image_sources_from_list({{"images", "https://img.example.com/x.jpg"}}),
            Json::array());
  EXPECT_THROW(_filter_image_urls_from_list("a"), TypeError);
  EXPECT_THROW(_collect_article_image_sources_from_list(Json::array()), TypeError);
}

TEST_F(ImageServerTest, DownloadValidatesNamesAndDeduplicates) {
  const std::string png_body = png(12, 12);
  const std::string jfif = jpeg(12, 12);
  const std::string bare = bare_jpeg();
  const std::string cap_body(1000, 'x');
  serve("exact", {.content_type = "image/png", .body = std::string(1000, 'p')});
  serve("over", {.content_type = "image/png", .body = std::string(1001, 'p')});
  serve("partial", {.status = 206, .content_type = "image/png", .body = png_body});
  serve("none", {.status = 204});
  serve("param", {.content_type = "IMAGE/PNG; name=a", .body = png(3, 3)});
  serve("untyped", {.body = png(4, 4)});
  serve("drawing", {.content_type = "image/svg+xml", .body = svg(5, 5)});
  serve("a.JPEG", {.content_type = "image/png", .body = png(5, 6)});
  serve("b.JPEG", {.content_type = "application/octet-stream", .body = jfif});
  serve("c.JPEG", {.content_type = "application/octet-stream", .body = bare});
  // The extra byte changes the hash. With the same bytes as c.JPEG, content deduplication would
  // drop d and e.tiff before their extensions could be checked.
  serve("d", {.content_type = "application/octet-stream", .body = bare + "d"});
  serve("e.tiff", {.content_type = "application/octet-stream", .body = bare + "e"});
  serve("page", {.content_type = "text/html; charset=utf-8", .body = "<html>no</html>"});
  serve("zipped", {.content_type = "image/png", .body = gzip_fixture(), .encoding = "gzip"});
  serve("hop", {.status = 301, .location = "/r/param"});
  serve("to-file", {.status = 302, .location = "file:///etc/hostname"});

  TempDir dir;
  const std::string cache = (dir / "cache" / "images").string();
  LogCapture logs;
  const auto& logger = logging::get_logger();
  auto src = [&](const std::string& name, const std::string& query = "") {
    return Json{{"url", url(name) + query}, {"origin", "test"}};
  };
  const Json sources = Json::array({
      src("exact"),
      src("over"),
      src("partial"),
      src("none"),
      src("param"),
      src("untyped"),
      src("drawing"),
      src("a.JPEG", "?format=webp"),
      src("b.JPEG", "?format=webp"),
      src("c.JPEG", "?format=webp"),
      src("d", "?format=&type=gif"),
      src("e.tiff"),
      src("page"),
      src("zipped"),
      src("hop"),
      src("to-file"),
      Json{{"url", ""}},
      Json{{"origin", "x"}},
  });
  // The last argument is the size limit in bytes: exact has 1000 and passes, over has 1001 and is
  // skipped. The other bodies have to stay within it for the counts below to hold.
  const auto saved = _download_and_validate_images(sources, cache, logger, 2.0, 1000);

  // Looks for the pair of this source and its file. The name is the hash of the body plus the
  // extension, so the expected path can be worked out without asking the download for it.
  auto expect_saved = [&](const std::string& name, const std::string& body,
                          const std::string& ext) {
    const std::string path = cache + "/" + _content_hash(body) + ext;
    bool listed = false;
    for (const auto& [source, file] : saved) {
      if (file == path &&
          source["url"].get<std::string>().find("/r/" + name) != std::string::npos) {
        listed = true;
        EXPECT_EQ(source["origin"], "test");
      }
    }
    EXPECT_TRUE(listed) << name << " -> " << path;
    EXPECT_EQ(gleanstack::testing::read_file(path), body) << name;
  };
  // Different hints decide the extension: the content type for param, the bytes for untyped and
  // b.JPEG, the query for c.JPEG and d, the address for e.tiff. drawing gets .img because .svg is
  // not accepted.
  expect_saved("exact", std::string(1000, 'p'), ".png");
  expect_saved("param", png(3, 3), ".png");
  expect_saved("untyped", png(4, 4), ".png");
  expect_saved("drawing", svg(5, 5), ".img");
  expect_saved("a.JPEG", png(5, 6), ".png");
  expect_saved("b.JPEG", jfif, ".jpg");
  expect_saved("c.JPEG", bare, ".webp");
  expect_saved("d", bare + "d", ".gif");
  expect_saved("e.tiff", bare + "e", ".tiff");
  expect_saved("zipped",
               base64_decoded("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP438AAAAQB"
                              "AYDFKhhdAAAAAElFTkSuQmCC"),
               ".png");
  EXPECT_EQ(saved.size(), 10u);  // "hop" gives the same bytes as "param": skipped silently

  const std::vector<std::string> expected_lines = {
      "skip too large >1000 bytes: " + url("over"),
      "skip non-200: 206 " + url("partial"),
      "skip non-200: 204 " + url("none"),
      "skip non-image content: " + url("page") + " (ct=text/html, kind=None)",
  };
  // Five lines in all for eighteen sources: the two without an address and the duplicate leave no
  // trace.
  const auto lines = logs.texts("debug");
  for (const std::string& line : expected_lines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  bool file_error = false;
  for (const std::string& line : lines) {
    file_error = file_error || line.starts_with("download error: " + url("to-file") + " err=");
  }
  EXPECT_TRUE(file_error);
  EXPECT_EQ(lines.size(), expected_lines.size() + 1);

  // Only finished files are in the folder: no temporary names left.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    // 40 digits of hash and 4 characters of extension make 44; .webp and .tiff have one more. A
    // temporary file left behind would also raise the count checked below.
    EXPECT_EQ(
        entry.path().filename().string().size(),
        44u + (entry.path().extension() == ".webp" || entry.path().extension() == ".tiff" ? 1 : 0))
        << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 10u);
  EXPECT_EQ(request_header("exact", "User-Agent"),
            "Mozilla/5.0 (image-fetcher; +https://example.invalid/image-fetcher)");
}

TEST_F(ImageServerTest, DownloadSendsAddressesAsTheBrowserDoes) {
  serve("my photo.png", {.content_type = "image/png", .body = png(6, 6)});
  serve("a.png", {.content_type = "image/png", .body = png(8, 8)});
  serve("b.png", {.content_type = "image/png", .body = png(9, 9)});
  TempDir dir;
  LogCapture logs;
  // The NUL is added as a string of length 1, since in a literal it would end the text. A client
  // that cut the address there would fetch a.png, and one that resolved the dots would reach
  // b.png.
  const std::string with_nul = url("a.png") + std::string(1, '\0') + "/../b.png";
  const Json sources =
      Json::array({{{"url", url("my photo.png") + "?v=a b"}}, {{"url", with_nul}}});
  const auto saved =
      _download_and_validate_images(sources, dir.path().string(), logging::get_logger());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(gleanstack::testing::read_file(saved[0].second), png(6, 6));
  EXPECT_EQ(hits("my photo.png"), 1);
  // An address holding a NUL is refused, never fetched as another address.
  EXPECT_EQ(hits("a.png"), 0);
  EXPECT_EQ(hits("b.png"), 0);
  const auto lines = logs.texts("debug");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("download error: " + with_nul + " err=")) << lines[0];
}

TEST_F(ImageServerTest, DownloadDeduplicationModes) {
  const std::string body = png(7, 7);
  serve("one.png", {.content_type = "image/png", .body = body});
  serve("two.png", {.content_type = "image/png", .body = body});
  serve("gone", {.status = 404});
  TempDir dir;
  const std::string cache = dir.path().string() + "/";
  const auto& logger = logging::get_logger();
  const Json sources = Json::array({{{"url", url("one.png")}},
                                    {{"url", url("two.png")}},
                                    {{"url", url("one.png")}},
                                    {{"url", url("gone")}},
                                    {{"url", url("gone")}}});
  const std::string path = cache + _content_hash(body) + ".png";

  const auto by_content = _download_and_validate_images(sources, cache, logger);
  // The default mode fetches all five sources and keeps the first of equal bodies, hence two hits
  // for one.png and one saved file.
  ASSERT_EQ(by_content.size(), 1u);
  EXPECT_EQ(by_content[0].second, path);
  EXPECT_EQ(hits("one.png"), 2);
  EXPECT_EQ(hits("gone"), 2);

  const auto by_url = _download_and_validate_images(sources, cache, logger, 8.0, 20971520, "url");
  // The url mode skips an address that was already saved before fetching it, but does not compare
  // bodies: one.png and two.png are both listed, with the same file.
  ASSERT_EQ(by_url.size(), 2u);
  EXPECT_EQ(by_url[0].second, path);
  EXPECT_EQ(by_url[1].second, path);
  EXPECT_EQ(hits("one.png"), 3);  // once more, not twice
  EXPECT_EQ(hits("gone"), 4);     // a failed address is fetched again

  const auto none = _download_and_validate_images(sources, cache, logger, 8.0, 20971520, "URL");
  // The mode is matched exactly, so URL in upper case removes nothing: one.png is listed twice and
  // two.png once.
  EXPECT_EQ(none.size(), 3u);

  TempDir empty;
  EXPECT_TRUE(
      _download_and_validate_images(Json::array(), (empty / "new").string(), logger).empty());
  EXPECT_TRUE(std::filesystem::is_directory(empty / "new"));

  // A cache path that is a plain file cannot become a folder: this ends the call, unlike a failed
  // download, which is only logged.
  gleanstack::testing::write_file(empty / "file", "x");
  EXPECT_THROW(_download_and_validate_images(sources, (empty / "file").string(), logger), OSError);
  EXPECT_THROW(_download_and_validate_images(Json::array({"not a map"}), cache, logger), TypeError);
  EXPECT_THROW(_download_and_validate_images(Json::object(), cache, logger), TypeError);
}

}  // namespace
}  // namespace gleanstack::utils
