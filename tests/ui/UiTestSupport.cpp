/*
 * Helpers for the window tests, which run the toolkit against a private X server. PumpUntil drives
 * the event loop until a condition holds or time runs out, and the click, focus and dialog helpers
 * build on it to give simulated input time to arrive. RunLater keeps its timers in one shared map
 * so that DropLaterActions can stop them all at a test's end. Screenshots come from `import` and
 * `xdotool` run through the shell, and single pixels are read with Xlib. WindowTest creates State
 * and Events in SetUp, OpenWindow shows a CalvoroForm on them, and TearDown destroys it.
 */
#include "UiTestSupport.h"

#include <filesystem>
#include <map>
#include <thread>

#include <stdlib.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/Events.h"
#include "kivlib/kiv_text.h"
#include "ui/CalvoroForm.h"
#include "ui/ModalScope.h"
#include "ui/VideoFoldersList.h"

namespace uitest {

namespace {
// Yields to the active loop, if there is one, for every event category, then runs pending and idle
// handlers, so CallAfter work and idle-driven layout also happen in a pass.
void PumpOnce() {
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}
}  // namespace

// The condition is checked before each pass, so one that already holds returns true without
// pumping. Once the deadline passes it returns false. The 5 ms sleep between passes keeps the loop
// from spinning.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        PumpOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The condition never holds, so this always pumps for the whole duration and ignores the false
// result.
void Pump(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

namespace {
// The name of the top-level X window that has the keyboard: the X focus, or with the focus following
// the pointer, the window under the pointer; empty when none.
std::string KeyboardWindowName() {
    // Each call opens its own connection to the default display and closes it before returning.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::string();
    const Window root = DefaultRootWindow(display);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // PointerRoot means the keyboard follows the pointer, so the root's child under the pointer
    // stands for the focus.
    if (focus == PointerRoot) {
        Window pointerRoot = 0, child = None;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display, root, &pointerRoot, &child, &rootX, &rootY, &x, &y, &mask);
        focus = child;
    }
    // Up to the child of the root: the top-level window the focus lies in.
    while (focus != None && focus != root) {
        Window parentOfRoot = 0, parent = None, *children = nullptr;
        unsigned int count = 0;
        // If XQueryTree fails, the climb stops at the current window. The child list is not needed
        // and is freed at once.
        if (!XQueryTree(display, focus, &parentOfRoot, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        focus = parent;
    }
    std::string name;
    char* fetched = nullptr;
    // None, the root, or a window without a name all give the empty string.
    if (focus != None && focus != root && XFetchName(display, focus, &fetched) && fetched) {
        name = fetched;
        XFree(fetched);
    }
    XCloseDisplay(display);
    return name;
}
}  // namespace

bool WaitUntilActive(wxWindow* top, const std::string& name) {
    return PumpUntil([top, name] {
        // The simulator moves the X focus to the toolkit's active window when there is one (ours); a
        // dialog of the toolkit's own has none, and the key goes to the window with the X focus.
        if (wxWindow* active = wxGetActiveWindow()) return wxGetTopLevelParent(active) == top;
        return KeyboardWindowName() == name;
    });
}

void ClickOn(wxWindow* window, wxPoint offset, int button) {
    // Shared by every call, so two clicks are always at least 600 ms apart, even across tests or
    // windows, and are never read as a double click.
    static std::chrono::steady_clock::time_point lastClick;
    // Longer than the toolkit's double-click time.
    const auto apart = lastClick + std::chrono::milliseconds(600);
    if (std::chrono::steady_clock::now() < apart) Pump(std::chrono::duration_cast<std::chrono::milliseconds>(apart - std::chrono::steady_clock::now()));
    // wxDefaultPosition means the window's centre; for example, a 200x40 window is clicked at
    // (100,20) from its screen position.
    const wxPoint at = offset == wxDefaultPosition ? wxPoint(window->GetSize().x / 2, window->GetSize().y / 2) : offset;
    wxUIActionSimulator sim;
    sim.MouseMove(window->GetScreenRect().GetPosition() + at);
    // The pause lets the motion reach the window before the button press.
    Pump(std::chrono::milliseconds(50));
    sim.MouseClick(button);
    lastClick = std::chrono::steady_clock::now();
    Pump(std::chrono::milliseconds(100));
}

void ClickOnRow(VideoFoldersList* list, size_t index, wxPoint offset, int button) {
    const wxRect row = list->GetRowRect(index);
    // By default the click lands at the row's centre. Otherwise the offset counts from the row's
    // top-left, so the tests' (60,8) is 60 right of it and 8 down.
    const wxPoint within = offset == wxDefaultPosition ? wxPoint(row.width / 2, row.height / 2) : offset;
    ClickOn(list, row.GetPosition() + within, button);
}

wxRect RowScreenRect(VideoFoldersList* list, size_t index) {
    wxRect row = list->GetRowRect(index);
    // Moves the rectangle from the list's client coordinates to screen coordinates, the same frame
    // that ScreenColour and GetScreenRect use.
    row.SetPosition(list->ClientToScreen(row.GetPosition()));
    return row;
}

void FocusForTyping(wxWindow* window) {
    // There is no window manager to give the window the input focus (and with it the toolkit's focus
    // events, which its character input needs): set it on the top-level window under the pointer.
    window->Raise();
    wxUIActionSimulator sim;
    sim.MouseMove(window->GetScreenRect().GetPosition() + wxPoint(window->GetSize().x / 2, window->GetSize().y / 2));
    Pump(std::chrono::milliseconds(100));
    if (Display* display = XOpenDisplay(nullptr)) {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        // The child is the top-level window under the pointer, which after the raise and the move
        // above should be this window.
        if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask) && child)
            XSetInputFocus(display, child, RevertToPointerRoot, CurrentTime);
        // Makes the server apply the focus before the connection closes.
        XSync(display, False);
        XCloseDisplay(display);
    }
    wxWindow* top = wxGetTopLevelParent(window);
    EXPECT_TRUE(WaitUntilActive(top, top->GetLabel().ToStdString(wxConvUTF8))) << "the window never had the focus";
}

namespace {
// The timers of RunLater that have not gone yet, by a number of their own: a deletion queued for one
// that the end of its test already deleted must find nothing, not a newer timer at the same address.
std::map<uint64_t, std::unique_ptr<wxTimer>>& LaterTimers() {
    static std::map<uint64_t, std::unique_ptr<wxTimer>> timers;
    return timers;
}
}  // namespace

void RunLater(std::chrono::milliseconds delay, std::function<void()> action) {
    // The static counter gives each call a fresh id. The map owns the timer, and the handler
    // captures only the id, never the timer pointer.
    static uint64_t lastId = 0;
    const uint64_t id = ++lastId;
    wxTimer* timer = new wxTimer();
    LaterTimers()[id].reset(timer);
    timer->Bind(wxEVT_TIMER, [id, action](wxTimerEvent&) {
        action();
        // The timer goes once its handler has returned.
        wxTheApp->CallAfter([id]() { LaterTimers().erase(id); });
    });
    timer->StartOnce(static_cast<int>(delay.count()));
}

void DropLaterActions() {
    // Each timer is stopped before the map's unique_ptrs delete it, so none fires afterwards.
    for (auto& entry : LaterTimers()) entry.second->Stop();
    LaterTimers().clear();
}

void WhenModalDialog(std::function<void(wxDialog*)> action) {
    // Polls every 50 ms until some modal dialog exists; only the first one found in
    // wxTopLevelWindows gets the action. A poll that is still pending is dropped at the test's
    // end.
    RunLater(std::chrono::milliseconds(50), [action]() {
        for (wxWindow* top : wxTopLevelWindows) {
            wxDialog* dialog = dynamic_cast<wxDialog*>(top);
            if (dialog && dialog->IsModal()) {
                action(dialog);
                return;
            }
        }
        WhenModalDialog(action);
    });
}

wxString TitleOf(wxDialog* dialog) {
    // For a directory chooser the message, not the title, is what gets matched.
    if (wxDirDialog* chooser = dynamic_cast<wxDirDialog*>(dialog)) return chooser->GetMessage();
    return dialog->GetTitle();
}

void WhenDialogTitled(const wxString& title, std::function<void(wxDialog*)> action) {
    RunLater(std::chrono::milliseconds(50), [title, action]() {
        // Only the dialog that ModalScope reports as innermost is compared; on no match, polling
        // continues every 50 ms.
        wxDialog* dialog = ModalScope::InnermostDialog();
        if (dialog && TitleOf(dialog) == title) action(dialog);
        else WhenDialogTitled(title, action);
    });
}

wxSize Screenshot(const std::string& namePattern, const std::string& name) {
    const std::string folder = CALVORO_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/" + name + ".png";
    // Removing any old file first means a failed import cannot leave an earlier shot to be loaded.
    // LoadFile then fails, and the failure is reported.
    std::filesystem::remove(file);
    // "root" takes the whole screen. Otherwise the shell runs xdotool, and the first visible
    // window whose name matches the pattern is taken.
    const std::string window =
        namePattern == "root" ? "root" : "\"$(xdotool search --onlyvisible --name '" + namePattern + "' | head -1)\"";
    const std::string command = "import -window " + window + " " + file;
    EXPECT_EQ(0, system(command.c_str())) << command;
    wxImage image;
    if (!image.LoadFile(file, wxBITMAP_TYPE_PNG)) {
        ADD_FAILURE() << "no screenshot in " << file;
        return wxSize();
    }
    // The image's size is returned so that callers can compare it with a client size. On failure
    // an empty wxSize is returned.
    return image.GetSize();
}

wxColour ScreenColour(const wxPoint& at) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return wxColour();
    wxColour colour;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), at.x, at.y, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long pixel = XGetPixel(image, 0, 0);
        // Takes red, green and blue from bits 23–16, 15–8 and 7–0, which fits a 24-bit screen such
        // as the default 1280x800x24. For example, 0x3366CC gives (0x33, 0x66, 0xCC).
        colour = wxColour((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return colour;
}

void PressButton(wxButton* button) {
    // The event goes straight to the button's handler, so no pointer position or focus is needed.
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

void ExpectControlsWhole(wxWindow* top) {
    for (wxWindow* child : top->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShown()) continue;
        ExpectControlsWhole(child);
        if (!dynamic_cast<wxStaticText*>(child) && !dynamic_cast<wxButton*>(child)) continue;
        // Forces the best size to be recomputed from the current label rather than taken from a
        // cache.
        child->InvalidateBestSize();
        EXPECT_GE(child->GetSize().y, child->GetBestSize().y)
            << child->GetClassInfo()->GetClassName() << " \"" << child->GetLabel().ToStdString(wxConvUTF8) << "\"";
    }
}

void DestroyWindow() {
    // The window is not gone at once, so this pumps until GetInstance returns null and the next
    // test starts with no window.
    if (CalvoroForm* window = CalvoroForm::GetInstance()) window->Destroy();
    PumpUntil([] { return CalvoroForm::GetInstance() == nullptr; });
}

void WindowTest::SetUp() {
    state_ = State::GetInstance(data_.wpath());
    // A failed ASSERT in SetUp stops SetUp, and gtest then skips the test body.
    ASSERT_TRUE(state_);
    events_ = Events::GetInstance(state_.get(), &timers_);
    ASSERT_TRUE(events_);
}

void WindowTest::TearDown() {
    DestroyWindow();
    EXPECT_EQ(nullptr, CalvoroForm::GetInstance());
    // Gives events left over from the destroyed window a short time to run before the next test.
    Pump(std::chrono::milliseconds(20));
}

CalvoroForm* WindowTest::OpenWindow() {
    window_ = new CalvoroForm(state_.get(), events_.get(), nullptr);
    window_->Show(true);
    // Waits until the window is on screen, then another 100 ms for layout and painting.
    PumpUntil([this] { return window_->IsShownOnScreen(); });
    Pump(std::chrono::milliseconds(100));
    return window_;
}

uint64_t WindowTest::AnnounceFromThread(const std::wstring& name, const std::wstring& uniqueId) {
    IEvents* events = events_.get();
    // The announcement comes from another thread, as it would from a connection. The join makes
    // sure it is done before the session is looked up.
    std::thread connection([events, name, uniqueId]() { events->ClientAnnounced(name, uniqueId); });
    connection.join();
    const uint64_t sessionId = SessionOf(uniqueId).SessionId;
    PumpUntil([this, sessionId] {
        // GetInstance is checked first so that window_ is not used once the window is gone.
        return CalvoroForm::GetInstance() && window_->GetEntrySession(window_->GetSelectedEntryId()) == sessionId;
    });
    return sessionId;
}

ClientSession WindowTest::SessionOf(const std::wstring& uniqueId) {
    std::list<ClientSession> sessions;
    state_->GetSessions(sessions);
    // Returns the first session with this UniqueId. When none has it, the failure is recorded and
    // a default ClientSession is returned.
    for (const ClientSession& session : sessions)
        if (session.UniqueId == uniqueId) return session;
    ADD_FAILURE() << "no session for " << kivm::str_conv(uniqueId);
    return ClientSession();
}

std::wstring WindowTest::MakeVideoFolder(const std::string& name) {
    const std::string path = media_.path() + "/" + name;
    std::filesystem::create_directories(path);
    // Every folder made here starts with clip.mp4, which is why a folder with N more videos lists
    // N + 2 rows, counting the folder itself.
    testsupport::WriteFile(path + "/clip.mp4", "v");
    return kivm::str_conv(path);
}

}  // namespace uitest
