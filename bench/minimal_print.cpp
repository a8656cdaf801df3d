// The reference of the query benchmark (bench/process_cost): a C++ program
// that only prints one line, built with the module program's compiler and
// flags. A capability query of the module is compared with its whole-process
// cost.
#include <iostream>

int main()
{
    std::cout << "2.1.0" << std::endl;
    return 0;
}
