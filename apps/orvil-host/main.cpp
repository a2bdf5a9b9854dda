// orvil-host: stands in for the host application. It writes what the host application shares
// with the extensions (the app-group settings, the device identifier in the keychain, the string
// tables) and reads or changes any settings suite, as the platform's `defaults` command does.

#include <CLI/CLI.hpp>
#include <iostream>

#include "ConfigCommand.h"
#include "DefaultsCommand.h"
#include "HostSetup.h"
#include "common/CommandLine.h"
#include "common/ProcessStart.h"
#include "common/ProgramVersion.h"
#include "platform/storage/Config.h"

int main(int argc, char** argv) {
    orvil::programs::keepStandardDescriptorsOpen();
    orvil::programs::ignoreBrokenPipes();
    CLI::App app{
        "Stand-in for the Orvil host application: writes the settings, keychain item and string\n"
        "tables the extensions read (all under $ORVIL_HOME), and keeps the configuration file\n"
        "the programs read their settings from.",
        "orvil-host"};
    app.footer(
        "Settings come from the built-in defaults, then the file $XDG_CONFIG_HOME/orvil/orvil.conf "
        "(else ~/.config/orvil/orvil.conf), then the environment, which wins. Programs started by "
        "D-Bus activation or systemd see the file only: put what they need there (orvil-host "
        "setup --chat-public-key ..., orvil-host config set). A bad setting stops setup and "
        "defaults with status 3.");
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
    // The servers and the key go to the configuration file, where activated programs find them.
    setupCommand
        ->add_option("--servers", setup.servers,
                     "Base URL of one server for all three, e.g. http://127.0.0.1:8790/: sets the "
                     "six ORVIL_*_BASE_URL settings in the configuration file")
        ->option_text("URL");
    for (auto& [name, value] : setup.fileSettings) {
        setupCommand->add_option(orvil::host::optionName(name), value,
                                 std::string("Sets ") + name + " in the configuration file");
    }

    auto* configCommand = app.add_subcommand(
        "config", "Set, remove or list the settings of the configuration file (orvil.conf)");
    configCommand->prefix_command();  // NAME and VALUE are read below, whatever they look like
    configCommand->footer(orvil::host::kConfigUsage);

    auto* defaultsCommand = app.add_subcommand(
        "defaults",
        "Read, write or delete settings values, as the platform's defaults command does");
    defaultsCommand->prefix_command();  // its arguments ("-bool", "-int" ...) are read below
    defaultsCommand->footer(orvil::host::kDefaultsUsage);

    // Bad usage gets the status getopt tools give it (CLI11's own codes are 100+).
    if (auto status = orvil::programs::parseCommandLine(app, argc, argv, 2)) return *status;
    if (configCommand->parsed())
        return orvil::programs::finishOutput("orvil-host",
                                             orvil::host::runConfig(configCommand->remaining()));
    // The file may be mended with `config` above; everything else needs good settings.
    if (auto settings = orvil::platform::config::validate(); !settings) {
        std::cerr << "orvil-host: bad settings: " << settings.error() << "\n";
        return 3;
    }
    const int status = setupCommand->parsed()
                           ? orvil::host::runSetup(setup)
                           : orvil::host::runDefaults(defaultsCommand->remaining());
    return orvil::programs::finishOutput("orvil-host", status);
}
