// Pieces the image module's sources share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gleanstack::utils {

// The codec opens the bytes as a bitmap and reads its header without decoding the pixels.
bool codec_verifies(std::string_view bytes);

// Standard base64 with "=" fill and no line breaks.
std::string base64_encode(std::string_view bytes);

// The extension of a path as splitext gives it: from the last "." of the last component on,
// unless that component has nothing but dots before it; empty when there is none.
std::string path_extension(std::string_view path);

}  // namespace gleanstack::utils
