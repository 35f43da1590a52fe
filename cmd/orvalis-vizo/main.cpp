#include <cstdio>
int main() { std::puts("orvalis-vizo " VIZO_VERSION); return 0; }
