#pragma once
// The CAPI side shows a few modal message boxes (unknown message, library that cannot be loaded, ...).
// The library has no user interface of its own, so every box goes through one handler that the
// application binds: the server shows a real message box, tests record the texts. The handler runs on the
// caller's thread and must return only when the box is closed, because callers rely on that order.
#include <functional>
#include <string>

namespace capi {

enum class CapiBoxIcon { Information, Warning, Error };

using CapiMessageBoxHandler = std::function<void(CapiBoxIcon icon, const std::string& text)>;

// Binds the handler; an empty handler restores the default, which writes the text to standard error.
void SetCapiMessageBoxHandler(CapiMessageBoxHandler handler);

// Shows one box through the bound handler and returns when it is closed. Text is Windows-1252.
void ShowCapiMessageBox(CapiBoxIcon icon, const std::string& text);

} // namespace capi
