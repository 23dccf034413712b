// The window's message boxes fit a small screen: their text is broken into lines no wider than the
// screen leaves room for, and a message of more lines than fit says how many it leaves out. Each box
// is opened by the window's own code, shown for real, measured and shot with the whole screen
// (screenshots/message-NAME-WIDTHxHEIGHT.png). ctest runs them on the tests' usual screen and on
// one of 800 x 600 (CALVORO_TEST_SCREEN).
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "UiTestSupport.h"
#include "kivlib/kiv_text.h"
#include "support/FakeMasterServer.h"
#include "ui/CalvoroForm.h"
#include "ui/ConnectionAssPnl.h"
#include "ui/MessageDialog.h"
#include "ui/ModalScope.h"
#include "ui/PreferencesPnl.h"
#include "ui/VideoFoldersList.h"

namespace {

using namespace std::chrono_literals;
using uitest::Pump;
using uitest::PumpUntil;

// Ten pixels a character.
int Tens(const wxString& text) { return static_cast<int>(text.length()) * 10; }

TEST(WrapText, BreaksAtSpacesThenAfterPunctuationThenWhereTheLineIsFull) {
    const struct {
        const char* text;
        int characters;  // the width, in characters
        std::vector<std::string> lines;
    } cases[] = {
        {"short", 10, {"short"}},
        {"", 10, {""}},
        {"one two three four", 10, {"one two", "three four"}},
        {"line one\nline two", 10, {"line one", "line two"}},
        {"a\n\nb", 10, {"a", "", "b"}},
        {"The folder /home/anna/Videos could not be shared.", 20,
         {"The folder", "/home/anna/Videos", "could not be shared."}},
        {"/home/anna/Videos/Holiday", 10, {"/home/", "anna/", "Videos/", "Holiday"}},
        {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
        // A "/" early in the line would leave it mostly empty: the word is cut where the line is full.
        {"a/bcdefghijklm", 10, {"a/bcdefghi", "jklm"}},
        {"  indented text here", 12, {"  indented", "text here"}},
        {"x yyyyyyyyyyyy z", 5, {"x", "yyyyy", "yyyyy", "yy z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> lines;
        for (const wxString& line : WrapText(c.text, c.characters * 10, Tens)) lines.push_back(line.ToStdString());
        EXPECT_EQ(c.lines, lines);
    }
}

TEST(WrapText, TheTextTakesTheScreensRoomUpToFourHundredPixels) {
    EXPECT_EQ(400, MessageTextWidth(wxSize(1280, 800)));
    EXPECT_EQ(400, MessageTextWidth(wxSize(800, 600)));
    EXPECT_EQ(280, MessageTextWidth(wxSize(480, 320)));
    EXPECT_EQ(120, MessageTextWidth(wxSize(240, 160)));
    // About 15 lines; on a small screen, no taller than leaves the dialog, widened by the toolkit to one
    // and a half times its height, on the screen.
    EXPECT_EQ(260, MessageTextHeight(wxSize(1280, 800)));
    EXPECT_EQ(260, MessageTextHeight(wxSize(800, 600)));
    EXPECT_EQ(200, MessageTextHeight(wxSize(480, 320)));
    EXPECT_EQ(120, MessageTextHeight(wxSize(600, 240)));
}

// What a message box showed.
struct Seen {
    bool shown = false;
    wxSize size;
    std::vector<std::string> lines;  // the lines of its visible texts
};

class Messages : public uitest::WindowTest {
protected:
    // Runs open, which makes the window open a message box titled title, and inspects the box once it is
    // on screen: wholly inside the screen's work area, every line of its text within the width the
    // screen leaves and whole; then shoots it (the whole screen, with the window behind) and closes it
    // with answer.
    Seen ExpectFits(const std::string& name, const wxString& title, int answer, const std::function<void()>& open) {
        // Shared with the action: a box that never comes leaves it waiting past this call.
        auto seen = std::make_shared<Seen>();
        uitest::WhenDialogTitled(title, [seen, name, answer](wxDialog* dialog) {
            EXPECT_TRUE(PumpUntil([dialog] { return dialog->IsShownOnScreen(); }));
            Pump(300ms);
            const wxRect area = wxDisplay(dialog).GetClientArea();
            // What is drawn: the toolkit counts frames that an earlier window manager drew in the
            // dialog's outer size, and there is none here.
            const wxRect drawn(dialog->ClientToScreen(wxPoint(0, 0)), dialog->GetClientSize());
            seen->size = drawn.GetSize();
            EXPECT_TRUE(area.Contains(drawn)) << "at " << drawn.x << "," << drawn.y << " size " << drawn.width << " x "
                                              << drawn.height << " on " << area.width << " x " << area.height;
            for (wxWindow* child : dialog->GetChildren()) {
                wxStaticText* text = dynamic_cast<wxStaticText*>(child);
                if (!text || !text->IsShown()) continue;
                for (const wxString& line : wxSplit(text->GetLabelText(), '\n', '\0')) {
                    seen->lines.push_back(line.ToStdString(wxConvUTF8));
                    EXPECT_LE(text->GetTextExtent(line).x, MessageTextWidth(area.GetSize())) << seen->lines.back();
                }
                EXPECT_LE(text->GetSize().x, MessageTextWidth(area.GetSize()) + 2);
            }
            uitest::ExpectControlsWhole(dialog);
            // Named by the screen too: the program runs on more than one at once (ctest).
            const wxSize screen = wxGetDisplaySize();
            uitest::Screenshot("root", "message-" + name + "-" + std::to_string(screen.x) + "x" + std::to_string(screen.y));
            seen->shown = true;
            dialog->EndModal(answer);
        });
        open();
        EXPECT_TRUE(PumpUntil([seen] { return seen->shown; })) << name << ": no message titled " << title;
        return *seen;
    }

    // Opens the preferences through the window, changes them, and closes them (which applies them).
    void ChangePreferences(const std::function<void(PreferencesPnl*)>& change) {
        uitest::WhenDialogTitled("Calvoro Preferences", [this, change](wxDialog* dialog) {
            // On screen first: the toolkit's late word that it is shown would bring a closed dialog back.
            EXPECT_TRUE(PumpUntil([dialog] { return dialog->IsShownOnScreen(); }));
            Pump(200ms);
            change(window_->GetPreferencesPanel());
            dialog->EndModal(wxID_CANCEL);
        });
        CalvoroForm::PostShowPreferences(window_);
        window_->GetEventHandler()->ProcessPendingEvents();  // returns once the dialog and its messages are gone
    }
};

// The words of seen's lines, all of them, in order.
std::string Words(const std::vector<std::string>& lines) {
    std::string words;
    for (const std::string& line : lines) words += (words.empty() ? "" : " ") + line;
    return words;
}

// The same text without its spaces: what is left of a text broken inside a word, joined again.
std::string WithoutSpaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

TEST_F(Messages, ThePreferencesMessagesFit) {
    state_->SetHttpPort(9000);
    OpenWindow();
    Seen restart = ExpectFits("restart", "", wxID_OK, [this] {
        ChangePreferences([](PreferencesPnl* panel) {
            panel->GetCustomPortBox()->SetValue(true);
            panel->UpdateEnabledStates();
            panel->GetPortField()->SetValue("9100");
        });
    });
    EXPECT_EQ("The server must be restarted to apply any changes.", Words(restart.lines));

    // With a new port waiting for the restart, the refusal of a port that is no number names both ports:
    // the longest of the preferences' messages.
    Seen refused = ExpectFits("port-refused", "Calvoro Error", wxID_OK, [this] {
        ChangePreferences([](PreferencesPnl* panel) { panel->GetPortField()->SetValue("80a"); });
    });
    EXPECT_EQ("The port \"80a\" is not a number from 1 to 65535; the server listens on port 9000 until it is restarted, "
              "then on port 9100.",
              Words(refused.lines));
    EXPECT_GT(refused.lines.size(), 1u);
    EXPECT_LT(refused.size.x, 600);

    // A cache folder that cannot be made, deep in a tree of long names: its path is one long word.
    testsupport::WriteFile(media_.path() + "/a file", "not a folder");
    const std::string impossible = media_.path() + "/a file/" + std::string(3, 'x') +
                                   "/Conversions_for_the_living_room_television_and_the_tablets_of_the_children/cache";
    PreferencesPnl::SetFolderChooser([&](wxWindow*, std::wstring& path) {
        path = kivm::str_conv(impossible);
        return true;
    });
    Seen cache = ExpectFits("cache-refused", "Calvoro Error", wxID_OK, [this] {
        ChangePreferences([](PreferencesPnl* panel) {
            panel->GetCustomPathBox()->SetValue(true);
            panel->UpdateEnabledStates();
            uitest::PressButton(panel->GetSelectButton());
        });
    });
    PreferencesPnl::SetFolderChooser(nullptr);
    EXPECT_EQ(WithoutSpaces("Unable to create desired cache folder: " + impossible), WithoutSpaces(Words(cache.lines)));
    EXPECT_GT(cache.lines.size(), 2u);
}

TEST_F(Messages, TheFolderListsMessagesFit) {
    // A name of 90 characters without a space, for the question and the refusal.
    const std::string name = "Holiday_videos_from_the_summer_of_2019_at_the_lake_house_with_the_grandparents_and_cousins";
    const std::wstring holiday = MakeVideoFolder(name);
    ASSERT_TRUE(state_->ShareFolder(holiday));
    CalvoroForm* window = OpenWindow();
    VideoFoldersList* list = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        list = window->GetFolderList() ? window->GetFolderList()->GetList() : nullptr;
        return list && list->GetRowCount() == 1;
    }));

    uitest::ClickOnRow(list, 0);
    ASSERT_TRUE(PumpUntil([&] { return list->GetSelectedRowId() == 0; }));
    Seen question = ExpectFits("confirm", "Confirm", wxID_NO, [&] { list->RemoveSelectedFolder(); });
    EXPECT_EQ(WithoutSpaces("Are you sure you wish to stop sharing \"" + name + "\"?"), WithoutSpaces(Words(question.lines)));
    EXPECT_GT(question.lines.size(), 1u);

    // A folder whose name the state file cannot keep, deep in a tree: its path is one long word.
    const std::string deep = media_.path() + "/" + name + "/" + name + "/caf\xE9";
    std::filesystem::create_directories(deep);
    VideoFoldersList::SetFolderChooser([&](wxWindow*, std::wstring& path) {
        path = kivm::str_conv(deep);
        return true;
    });
    Seen share = ExpectFits("share-refused", "Calvoro Error", wxID_OK, [list] { list->AddFolder(); });
    VideoFoldersList::SetFolderChooser(nullptr);
    EXPECT_GT(share.lines.size(), 2u);

    // A drop of 60 folders that cannot be shared: more lines than fit, the last one says how many more.
    wxArrayString dropped;
    for (int i = 0; i < 60; ++i) dropped.Add(wxString::Format("%s/gone/%s/folder %02d", media_.path(), name, i));
    Seen drop = ExpectFits("drop-refused", "Calvoro Error", wxID_OK, [&] { CalvoroForm::OnLibraryDrop(nullptr, dropped); });
    ASSERT_FALSE(drop.lines.empty());
    EXPECT_EQ("These could not be shared:", drop.lines.front());
    EXPECT_NE(std::string::npos, drop.lines.back().find(" more lines")) << drop.lines.back();
}

TEST_F(Messages, TheConnectionAssistantsMessageFits) {
    REQUIRE_ISOLATED_NETWORK();
    testsupport::FakeMasterServer master([](const testsupport::MasterRequest&) { return testsupport::MasterReply::Ok("ok"); });
    const testsupport::ScopedEnvironment address("CALVORO_MASTER_HOST", master.Address());
    OpenWindow();
    Seen sent = ExpectFits("email-sent", "Calvoro", wxID_OK, [this] {
        uitest::WhenDialogTitled("Calvoro Preferences", [this](wxDialog* preferences) {
            uitest::WhenDialogTitled("Connection Assistant", [](wxDialog* assistant) {
                for (wxWindow* child : assistant->GetChildren()) {
                    if (ConnectionAssPnl* panel = dynamic_cast<ConnectionAssPnl*>(child)) {
                        panel->GetEmailText()->SetValue("me@example.com");
                        uitest::PressButton(panel->GetSendButton());
                    }
                }
            });
            uitest::PressButton(window_->GetPreferencesPanel()->GetConnectionAssistantButton());
            preferences->EndModal(wxID_CANCEL);
        });
        CalvoroForm::PostShowPreferences(window_);
        window_->GetEventHandler()->ProcessPendingEvents();
    });
    EXPECT_EQ("An email has been sent. Open this email on your device and tap the embedded link to connect Calvoro to "
              "your server.",
              Words(sent.lines));
    EXPECT_GT(sent.lines.size(), 1u);
}

}  // namespace
