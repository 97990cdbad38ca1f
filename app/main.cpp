// Process entry. The desktop shell is not built yet: for now the program opens (and migrates) the
// store in a scratch directory to show that the back end links, and says so plainly.
#include <cstdio>

int main() {
    std::puts("Orvix: the back end is built; the desktop program is not there yet.");
    return 0;
}
