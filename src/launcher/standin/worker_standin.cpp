// Stands in for the app worker inside launchers built for tests; it is only ever written to
// disk and compared, never run by the launcher.
#include <cstdio>

int main() {
  std::puts("talvik app worker stand-in");
  return 0;
}
