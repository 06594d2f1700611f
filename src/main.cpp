// Process entry: hands the process to the program's start-up, which never
// returns.
#include "src/lib/startup.hpp"

int main() {
  quillmere::run();
}
