#include <sbs1tcp/startup.h>

int main(int argc, char** argv) {
    return kivo::decoder::init_sbs1tcp(argc, argv);
}
