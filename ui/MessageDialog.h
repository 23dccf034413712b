// The window's message boxes: the toolkit's generic message dialog, with its text broken into lines
// that fit a small screen (800 x 600). The message itself (GetMessage) stays as it was written.
#pragma once

#include <functional>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/string.h>

// The lines of text (its own line feeds kept), none wider than width by measure where it can be
// helped: broken at spaces, and a word wider than a whole line after a "/" or other punctuation in
// its second half, else where the line is full.
std::vector<wxString> WrapText(const wxString& text, int width, const std::function<int(const wxString&)>& measure);

// The widest a message's text is on a screen (work area) of this size: 400 pixels, or less where the
// screen would not leave room for the icon and the margins.
int MessageTextWidth(const wxSize& screen);
// The tallest it is: about 15 lines, fewer where the dialog (about 120 pixels more) would not fit the
// screen once the toolkit has widened it to one and a half times its height.
int MessageTextHeight(const wxSize& screen);

class MessageDialog : public wxGenericMessageDialog {
public:
    MessageDialog(wxWindow* parent, const wxString& message, const wxString& caption, long style);

protected:
    // Runs as the toolkit makes the dialog, once it has made the texts (one a line of the message, a
    // spacer for an empty line) and before it fits the dialog to them: the texts are wrapped here, and
    // a message with more lines than fit ends in a line that says how many are left out.
    void AddMessageDialogCheckBox(wxSizer* sizer) override;
};
