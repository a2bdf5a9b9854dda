// The extension's entry: hands control to the platform's extension main, which runs the intents
// extension's intents as its command line asks.

#include "ExtensionHost.h"

int main(int argc, char** argv) {
    return orvil::extension_host::appExtensionMain(argc, argv);
}
