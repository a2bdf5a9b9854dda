#pragma once
// libsystemd's sd-bus functions, loaded with dlopen when the desktop is first asked for: the
// programs that show nothing on it are started for every push and would pay for libsystemd and
// the libraries it needs at each start. Internal to the desktop folder.

#include <systemd/sd-bus.h>

#include <string>

namespace orvil::platform::sdbus {

struct Functions {
    decltype(&::sd_bus_open_user) openUser = nullptr;
    decltype(&::sd_bus_new) busNew = nullptr;
    decltype(&::sd_bus_set_address) setAddress = nullptr;
    decltype(&::sd_bus_set_bus_client) setBusClient = nullptr;
    decltype(&::sd_bus_start) start = nullptr;
    decltype(&::sd_bus_flush) flush = nullptr;
    decltype(&::sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    decltype(&::sd_bus_get_fd) getFd = nullptr;
    decltype(&::sd_bus_get_events) getEvents = nullptr;
    decltype(&::sd_bus_get_timeout) getTimeout = nullptr;
    decltype(&::sd_bus_get_unique_name) getUniqueName = nullptr;
    decltype(&::sd_bus_process) process = nullptr;
    decltype(&::sd_bus_add_object) addObject = nullptr;
    decltype(&::sd_bus_add_match_async) addMatchAsync = nullptr;
    decltype(&::sd_bus_slot_unref) slotUnref = nullptr;
    decltype(&::sd_bus_send) send = nullptr;
    decltype(&::sd_bus_call) call = nullptr;
    decltype(&::sd_bus_call_async) callAsync = nullptr;
    decltype(&::sd_bus_reply_method_error) replyMethodError = nullptr;
    decltype(&::sd_bus_error_free) errorFree = nullptr;
    decltype(&::sd_bus_message_ref) messageRef = nullptr;
    decltype(&::sd_bus_message_unref) messageUnref = nullptr;
    decltype(&::sd_bus_message_new_method_call) messageNewMethodCall = nullptr;
    decltype(&::sd_bus_message_new_method_return) messageNewMethodReturn = nullptr;
    decltype(&::sd_bus_message_new_signal) messageNewSignal = nullptr;
    decltype(&::sd_bus_message_get_sender) messageGetSender = nullptr;
    decltype(&::sd_bus_message_set_destination) messageSetDestination = nullptr;
    decltype(&::sd_bus_message_get_path) messageGetPath = nullptr;
    decltype(&::sd_bus_message_get_interface) messageGetInterface = nullptr;
    decltype(&::sd_bus_message_get_member) messageGetMember = nullptr;
    decltype(&::sd_bus_message_get_signature) messageGetSignature = nullptr;
    decltype(&::sd_bus_message_get_error) messageGetError = nullptr;
    decltype(&::sd_bus_message_is_method_error) messageIsMethodError = nullptr;
    decltype(&::sd_bus_message_peek_type) messagePeekType = nullptr;
    decltype(&::sd_bus_message_read_basic) messageReadBasic = nullptr;
    decltype(&::sd_bus_message_read_array) messageReadArray = nullptr;
    decltype(&::sd_bus_message_enter_container) messageEnterContainer = nullptr;
    decltype(&::sd_bus_message_exit_container) messageExitContainer = nullptr;
    decltype(&::sd_bus_message_at_end) messageAtEnd = nullptr;
    decltype(&::sd_bus_message_append_basic) messageAppendBasic = nullptr;
    decltype(&::sd_bus_message_append_array) messageAppendArray = nullptr;
    decltype(&::sd_bus_message_append) messageAppend = nullptr;
    decltype(&::sd_bus_message_open_container) messageOpenContainer = nullptr;
    decltype(&::sd_bus_message_close_container) messageCloseContainer = nullptr;
    decltype(&::sd_bus_message_read) messageRead = nullptr;
    decltype(&::sd_bus_message_read_strv) messageReadStrv = nullptr;
    std::string problem;  // why the library cannot be used; empty when it can
};

// Loaded on first use, never unloaded: connections may close until exit.
const Functions& functions();

// The text of a failed sd-bus call: the error's message, else its name, else errno's text.
std::string describe(int result, const sd_bus_error& error);

// Why the session bus could not be opened (`result` of sd_bus_open_user or sd_bus_start), said so
// that a person can mend it: with no bus address and no bus socket, sd-bus says only "No medium
// found", so the text names DBUS_SESSION_BUS_ADDRESS and dbus-run-session.
std::string sessionBusProblem(int result);

}  // namespace orvil::platform::sdbus
