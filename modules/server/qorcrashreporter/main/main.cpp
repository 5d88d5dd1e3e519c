#include <cstdio>

int main()
{
    std::fputs("qorcrashreporter: no command is built yet\n", stderr);
    return 255;
}
