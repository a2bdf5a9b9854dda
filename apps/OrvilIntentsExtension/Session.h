#pragma once
// `session`: one process performs many intents, as the platform does when it reuses the
// extension.

namespace orvil::extension_host {

// Reads one JSON object per line on stdin ({"intent": "start"|"continue", "text": "..."}) and
// writes one JSON object per line on stdout ({"dialog": "..."}), in order. Call on the main queue;
// stdin is read on a thread of its own. Asks for exit once stdin is closed and every intent has
// answered.
void startPipedSession();

// The same on a terminal, as a chat: prompts with the asking dialog and shows the elapsed seconds
// while an answer is on its way.
void startInteractiveSession();

}  // namespace orvil::extension_host
