// Process entry. The application object and its start-up arrive with the application shell.
#include <cstdio>

int main() {
  std::printf("Tarnwick %s Beta\n", TARNWICK_VERSION_TEXT);
  return 0;
}
