#include "ui/MessageDialog.h"

#include <algorithm>

#include <wx/arrstr.h>
#include <wx/display.h>
#include <wx/stattext.h>

namespace {

const int kWidestText = 400;
const int kNarrowestText = 120;
// Beside the text: the icon with its gap and the dialog's margins.
const int kBesideText = 200;
// Below and above the text: the button row and the margins.
const int kAroundText = 120;
// About 15 lines: a dialog taller than that would be widened beyond the text by the toolkit, which
// makes a message at least one and a half times as wide as it is high.
const int kTallestText = 260;

// Where a word wider than width is broken: after as many characters as fit (at least one), or after
// the last "/" or other punctuation among them when that keeps at least half of them.
size_t BreakPoint(const wxString& word, int width, const std::function<int(const wxString&)>& measure) {
    size_t fits = 1;
    size_t tooMany = word.length();
    while (tooMany - fits > 1) {
        const size_t middle = fits + (tooMany - fits) / 2;
        if (measure(word.Left(middle)) <= width) fits = middle;
        else tooMany = middle;
    }
    static const wxString kBreakAfter = "/\\-_.,;:";
    for (size_t i = fits; i >= 2 && 2 * i >= fits; --i) {
        if (kBreakAfter.Find(word[i - 1]) != wxNOT_FOUND) return i;
    }
    return fits;
}

void WrapParagraph(const wxString& paragraph, int width, const std::function<int(const wxString&)>& measure,
                   std::vector<wxString>& lines) {
    if (measure(paragraph) <= width) {
        lines.push_back(paragraph);
        return;
    }
    wxString line;
    bool started = false;  // the line holds a word (perhaps an empty one, of a leading space)
    for (const wxString& word : wxSplit(paragraph, ' ', '\0')) {
        if (started) {
            const wxString joined = line + ' ' + word;
            if (measure(joined) <= width) {
                line = joined;
                continue;
            }
            lines.push_back(line);
        }
        wxString rest = word;
        while (rest.length() > 1 && measure(rest) > width) {
            const size_t cut = BreakPoint(rest, width, measure);
            lines.push_back(rest.Left(cut));
            rest = rest.Mid(cut);
        }
        line = rest;
        started = true;
    }
    lines.push_back(line);
}

wxString Joined(const std::vector<wxString>& lines, size_t count) {
    wxString text;
    for (size_t i = 0; i < count; ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

}  // namespace

std::vector<wxString> WrapText(const wxString& text, int width, const std::function<int(const wxString&)>& measure) {
    std::vector<wxString> lines;
    for (const wxString& paragraph : wxSplit(text, '\n', '\0')) WrapParagraph(paragraph, width, measure, lines);
    if (lines.empty()) lines.push_back(text);  // no paragraph in an empty text: one empty line
    return lines;
}

int MessageTextWidth(const wxSize& screen) { return std::min(kWidestText, std::max(kNarrowestText, screen.x - kBesideText)); }

int MessageTextHeight(const wxSize& screen) {
    return std::min(kTallestText, std::min(screen.y, screen.x * 2 / 3) - kAroundText);
}

MessageDialog::MessageDialog(wxWindow* parent, const wxString& message, const wxString& caption, long style)
    : wxGenericMessageDialog(parent, message, caption, style) {}

void MessageDialog::AddMessageDialogCheckBox(wxSizer*) {
    std::vector<wxStaticText*> texts;
    for (wxWindow* child : GetChildren()) {
        if (wxStaticText* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text);
    }
    if (texts.empty()) return;
    const wxSize screen = wxDisplay(this).GetClientArea().GetSize();
    const int width = MessageTextWidth(screen);
    const int lineHeight = std::max(1, texts.front()->GetCharHeight());
    const size_t fitting = static_cast<size_t>(std::max(2, MessageTextHeight(screen) / lineHeight));

    std::vector<std::vector<wxString>> wrapped;
    size_t lines = 0;
    for (wxStaticText* text : texts) {
        wrapped.push_back(WrapText(text->GetLabelText(), width,
                                   [text](const wxString& line) { return text->GetTextExtent(line).x; }));
        lines += wrapped.back().size();
    }
    // Each empty line of the message is a spacer a line high.
    const size_t segments = wxSplit(GetMessage(), '\n', '\0').size();
    const size_t spacers = segments > texts.size() ? segments - texts.size() : 0;
    // With more lines than fit, the last line that shows says how many more there are.
    size_t room = lines;
    if (spacers + lines > fitting) room = fitting > spacers + 1 ? fitting - spacers - 1 : 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (wrapped[i].size() <= room) {
            if (wrapped[i].size() > 1) texts[i]->SetLabelText(Joined(wrapped[i], wrapped[i].size()));
            room -= wrapped[i].size();
            continue;
        }
        size_t left = 0;
        for (size_t j = i; j < texts.size(); ++j) left += wrapped[j].size();
        left -= room;
        std::vector<wxString> shown(wrapped[i].begin(), wrapped[i].begin() + room);
        shown.push_back(wxString::FromUTF8("\xE2\x80\xA6 and ") + wxString::Format("%zu", left) +
                        (left == 1 ? " more line" : " more lines"));
        texts[i]->SetLabelText(Joined(shown, shown.size()));
        for (size_t j = i + 1; j < texts.size(); ++j) texts[j]->Hide();
        break;
    }
}
