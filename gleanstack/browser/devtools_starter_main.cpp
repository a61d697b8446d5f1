// gleanstack-start-chrome: starts a browser with remote debugging and exits.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "gleanstack/browser/devtools_starter.h"
#include "gleanstack/core/errors.h"

// Passes the arguments after the program name to cli() and returns its result as the exit status.
// A std::exception becomes one stderr line and status 1; Interrupted gives 130 silently.
int main(int argc, char** argv) {
  try {
    return gleanstack::browser::cli(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                    std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "gleanstack-start-chrome: error: " << e.what() << std::endl;
    return 1;
  } catch (const gleanstack::Interrupted&) {
    return 130;
  }
}
