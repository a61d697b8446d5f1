// gleanstack-search-examples: prints the search clients the examples can drive.
#include "gleanstack/collector/example.h"

int main() {
  gleanstack::collector::example::main();
  return 0;
}
