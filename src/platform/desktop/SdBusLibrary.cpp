#include "platform/desktop/SdBusLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/LoadedLibrary.h"

namespace orvil::platform::sdbus {

const Functions& functions() {
    static const Functions* const loaded = [] {
        auto* f = new Functions();  // never destroyed: connections may close until exit
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            f->problem = std::string("cannot load libsystemd: ") + (why ? why : "unknown");
            return f;
        }
        const bool complete =
            bindFunction(library, "sd_bus_open_user", f->openUser) &&
            bindFunction(library, "sd_bus_new", f->busNew) &&
            bindFunction(library, "sd_bus_set_address", f->setAddress) &&
            bindFunction(library, "sd_bus_set_bus_client", f->setBusClient) &&
            bindFunction(library, "sd_bus_start", f->start) &&
            bindFunction(library, "sd_bus_flush", f->flush) &&
            bindFunction(library, "sd_bus_flush_close_unref", f->flushCloseUnref) &&
            bindFunction(library, "sd_bus_get_fd", f->getFd) &&
            bindFunction(library, "sd_bus_get_events", f->getEvents) &&
            bindFunction(library, "sd_bus_get_timeout", f->getTimeout) &&
            bindFunction(library, "sd_bus_get_unique_name", f->getUniqueName) &&
            bindFunction(library, "sd_bus_process", f->process) &&
            bindFunction(library, "sd_bus_add_object", f->addObject) &&
            bindFunction(library, "sd_bus_add_match_async", f->addMatchAsync) &&
            bindFunction(library, "sd_bus_slot_unref", f->slotUnref) &&
            bindFunction(library, "sd_bus_send", f->send) &&
            bindFunction(library, "sd_bus_call", f->call) &&
            bindFunction(library, "sd_bus_call_async", f->callAsync) &&
            bindFunction(library, "sd_bus_reply_method_error", f->replyMethodError) &&
            bindFunction(library, "sd_bus_error_free", f->errorFree) &&
            bindFunction(library, "sd_bus_message_ref", f->messageRef) &&
            bindFunction(library, "sd_bus_message_unref", f->messageUnref) &&
            bindFunction(library, "sd_bus_message_new_method_call", f->messageNewMethodCall) &&
            bindFunction(library, "sd_bus_message_new_method_return", f->messageNewMethodReturn) &&
            bindFunction(library, "sd_bus_message_new_signal", f->messageNewSignal) &&
            bindFunction(library, "sd_bus_message_get_sender", f->messageGetSender) &&
            bindFunction(library, "sd_bus_message_set_destination", f->messageSetDestination) &&
            bindFunction(library, "sd_bus_message_get_path", f->messageGetPath) &&
            bindFunction(library, "sd_bus_message_get_interface", f->messageGetInterface) &&
            bindFunction(library, "sd_bus_message_get_member", f->messageGetMember) &&
            bindFunction(library, "sd_bus_message_get_signature", f->messageGetSignature) &&
            bindFunction(library, "sd_bus_message_get_error", f->messageGetError) &&
            bindFunction(library, "sd_bus_message_is_method_error", f->messageIsMethodError) &&
            bindFunction(library, "sd_bus_message_peek_type", f->messagePeekType) &&
            bindFunction(library, "sd_bus_message_read_basic", f->messageReadBasic) &&
            bindFunction(library, "sd_bus_message_read_array", f->messageReadArray) &&
            bindFunction(library, "sd_bus_message_enter_container", f->messageEnterContainer) &&
            bindFunction(library, "sd_bus_message_exit_container", f->messageExitContainer) &&
            bindFunction(library, "sd_bus_message_at_end", f->messageAtEnd) &&
            bindFunction(library, "sd_bus_message_append_basic", f->messageAppendBasic) &&
            bindFunction(library, "sd_bus_message_append_array", f->messageAppendArray) &&
            bindFunction(library, "sd_bus_message_append", f->messageAppend) &&
            bindFunction(library, "sd_bus_message_open_container", f->messageOpenContainer) &&
            bindFunction(library, "sd_bus_message_close_container", f->messageCloseContainer) &&
            bindFunction(library, "sd_bus_message_read", f->messageRead) &&
            bindFunction(library, "sd_bus_message_read_strv", f->messageReadStrv);
        if (!complete) f->problem = "libsystemd lacks the sd-bus functions it needs";
        return f;
    }();
    return *loaded;
}

std::string describe(int result, const sd_bus_error& error) {
    if (error.message != nullptr && *error.message != '\0') return error.message;
    if (error.name != nullptr && *error.name != '\0') return error.name;
    return std::strerror(-result);
}

std::string sessionBusProblem(int result) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool noAddress = address == nullptr || *address == '\0';
    if (noAddress && (result == -ENOMEDIUM || result == -ENOENT || result == -ECONNREFUSED)) {
        const std::string where =
            runtime == nullptr || *runtime == '\0'
                ? std::string("DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset")
                : "DBUS_SESSION_BUS_ADDRESS is unset and no bus listens at " +
                      std::string(runtime) + "/bus";
        return "no D-Bus session bus was found (" + where +
               "): run it in a desktop session, set DBUS_SESSION_BUS_ADDRESS to the bus's address, "
               "or start it under dbus-run-session";
    }
    std::string text = "cannot connect to the D-Bus session bus";
    if (!noAddress) text += std::string(" at ") + address;
    return text + ": " + std::strerror(-result);
}

}  // namespace orvil::platform::sdbus
