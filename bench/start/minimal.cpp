// The baseline of bench_start: the least a C++ program linked against the standard library
// (libstdc++ alone) does to print one line.

#include <iostream>

int main() {
  std::cout << "minimal 0.1.0" << std::endl;
  return 0;
}
