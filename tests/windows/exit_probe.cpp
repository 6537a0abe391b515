// Ends the way its arguments say, for the checks of the Wine runner: "exit N" returns N, "crash"
// writes through a null pointer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "exit") return std::atoi(argv[2]);
    if (argc == 2 && std::string_view(argv[1]) == "crash") {
        // A volatile write to an address known only at run time: the compiler must emit it.
        volatile std::uintptr_t address = 0;
        *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(address)) = 1;
    }
    return 0;
}
