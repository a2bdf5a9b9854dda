// orvil-host: stands in for the host application. It writes what the host application shares
// with the extensions (the app-group settings, the device identifier in the keychain, the string
// tables) and reads or changes any settings suite, as the platform's `defaults` command does.

#include <CLI/CLI.hpp>
#include <iostream>

#include "DefaultsCommand.h"
#include "HostSetup.h"
#include "common/CommandLine.h"
#include "common/ProcessStart.h"
#include "common/ProgramVersion.h"

int main(int argc, char** argv) {
    orvil::programs::keepStandardDescriptorsOpen();
    orvil::programs::ignoreBrokenPipes();
    CLI::App app{
        "Stand-in for the Orvil host application: writes the settings, keychain item and string\n"
        "tables the extensions read (all under $ORVIL_HOME).",
        "orvil-host"};
    app.require_subcommand(1);
    orvil::programs::addVersionFlag(app, "orvil-host");

    orvil::host::SetupOptions setup;
    auto* setupCommand =
        app.add_subcommand("setup",
                           "Write the app-group suite \"group.OrvilIntents\", the device "
                           "identifier keychain item and the "
                           "English string table. Unset values default to the environment (locale, "
                           "uname, ORVIL_HOST_BUNDLE_ID); "
                           "identifiers already stored are kept, else fresh UUIDs are made.");
    setupCommand->add_option("--language", setup.language,
                             "\"language\" (default: from the locale, e.g. en, zh-Hans)");
    setupCommand->add_option("--language-code", setup.languageCode,
                             "\"languageCode\" (default: the locale's language, e.g. en)");
    setupCommand->add_option("--bundle-id", setup.bundleId,
                             "\"bundleID\" (default: the ORVIL_HOST_BUNDLE_ID setting)");
    setupCommand->add_option("--app-version", setup.appVersion, "\"appVersion\"");
    setupCommand->add_option("--device-type", setup.deviceType,
                             "\"deviceType\" (default: uname machine)");
    setupCommand->add_option("--system-version", setup.systemVersion,
                             "\"systemVersion\" (default: uname release)");
    setupCommand->add_option("--app-uuid", setup.appUuid,
                             "\"appUUID\" (default: kept, else a fresh UUID)");
    auto* deviceId =
        setupCommand->add_option("--device-id", setup.deviceId,
                                 "device identifier stored in the keychain, used as given "
                                 "(default: kept, else a fresh UUID)");
    auto* noDeviceId = setupCommand->add_flag("--no-device-id", setup.noDeviceId,
                                              "remove the device identifier keychain item instead");
    deviceId->excludes(noDeviceId);

    auto* defaultsCommand = app.add_subcommand(
        "defaults",
        "Read, write or delete settings values, as the platform's defaults command does");
    defaultsCommand->prefix_command();  // its arguments ("-bool", "-int" ...) are read below
    defaultsCommand->footer(orvil::host::kDefaultsUsage);

    // Bad usage gets the status getopt tools give it (CLI11's own codes are 100+).
    if (auto status = orvil::programs::parseCommandLine(app, argc, argv, 2)) return *status;
    const int status = setupCommand->parsed()
                           ? orvil::host::runSetup(setup)
                           : orvil::host::runDefaults(defaultsCommand->remaining());
    return orvil::programs::finishOutput("orvil-host", status);
}
