#include "client/ui/testbench/testbench.h"

int main(int argc, char** argv) {
    return corvan::ui::testbench::runGuiTests(argc, argv);
}
