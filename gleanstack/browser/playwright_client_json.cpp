// Decoding of driver messages: page HTML makes messages of hundreds of kilobytes, so they go
// through the drivers' fast reader, whose fallback is the shared lenient decoder.
#include "gleanstack/browser/json_reader.h"
#include "gleanstack/browser/playwright_client_connection.h"

namespace gleanstack::browser::playwright {

Json decode_message(std::string_view text) { return decode_json(text); }

}  // namespace gleanstack::browser::playwright
