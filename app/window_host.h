#pragma once
// What the page bridge and the window's own decisions need from the main window, so that they
// stay plain C++: the GTK window implements it, the tests use a recording fake.

#include <functional>
#include <string>

namespace lumora {

enum class DialogIcon { Information, Warning, Error };

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Everything but RunOnUiThread: UI thread only.

    // Sends one compact JSON object to the page; nothing happens while no page is shown.
    virtual void PostToPage(const std::string& json) = 0;
    // Modal message box owned by the window, with an OK button.
    virtual void ShowMessage(const std::string& title, const std::string& text,
                             DialogIcon icon) = 0;
    // Modal question with OK and Cancel; true only for OK.
    virtual bool AskOkCancel(const std::string& title, const std::string& text,
                             DialogIcon icon) = 0;
    virtual void Minimize() = 0;
    // Restores a maximised window, maximises any other.
    virtual void ToggleMaximize() = 0;
    // Asks the window to close, exactly as its close button does (the close may be refused).
    virtual void RequestClose() = 0;
    // Lets the user move the window with the mouse button that is held down now.
    virtual void BeginDrag() = 0;
    // Opens a web address or a file:// folder with the user's default application.
    virtual void OpenUri(const std::string& uri) = 0;
    // Destroys the window and ends the message loop with `exitCode`.
    virtual void Destroy(int exitCode) = 0;

    // Any thread: queues `task` to run on the UI thread, in order, without blocking the caller.
    // Tasks still queued when the window is destroyed are dropped.
    virtual void RunOnUiThread(std::function<void()> task) = 0;
};

}  // namespace lumora
