// Provisional entry; the command line and the console run follow.
#include <cstdio>

int main() {
    std::puts("Corvane 1.1.0");
    return 0;
}
