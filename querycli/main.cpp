#include "QorQueryCliRunner.h"

int main(int argc, char** argv)
{
    QorQueryCliRunner runner;
    return runner.Run(argc, argv);
}
