// Stands in for the bot framework inside launchers built for tests; it is only ever written
// to disk and compared, never run by the launcher.
#include <cstdio>

int main() {
  std::puts("talvik framework stand-in");
  return 0;
}
