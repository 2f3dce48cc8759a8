#include <cstdio>
int main() { std::puts("velkor-desktop"); return 0; }
