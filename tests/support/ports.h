// Ports on 127.0.0.1 for tests.
#pragma once

namespace gleanstack::testing {

// A port on 127.0.0.1 that nothing listens on right now (bound, read and let go).
int free_loopback_port();

}  // namespace gleanstack::testing
