/*
 * Builds a small panel for reporting a server issue: an intro, a description field, an optional
 * email field and a Send Report button. The base class lays these out and binds the button in its
 * constructor, and unbinds it in its destructor. On a click the derived class turns both fields
 * into UTF-8 and sends them through RunMasterServerCall. It closes the enclosing dialog only when
 * the report went out.
 */
#include "ui/ReportIssuePnl.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>

#include "kivlib/kiv_text.h"
#include "network/ExternalDataServiceManager.h"
#include "ui/MasterServerCall.h"
#include "ui/UiCommon.h"

ReportIssuePnlBase::ReportIssuePnlBase(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                       long style)
    : wxPanel(parent, id, pos, size, style) {
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    m_intro = new wxStaticText(this, wxID_ANY,
                               "If you are having any issues with the Calvoro server please let us know \n"
                               "by entering a short description of the issue\n\n");
    top->Add(m_intro, 0, wxALL, 5);
    m_descriptionLabel = new wxStaticText(this, wxID_ANY, "Description of Issue");
    top->Add(m_descriptionLabel, 0, wxALL, 5);
    m_descriptionText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(480, 80));
    top->Add(m_descriptionText, 0, wxALL, 5);
    m_emailLabel = new wxStaticText(this, wxID_ANY, "Email (Optional)");
    top->Add(m_emailLabel, 0, wxALL, 5);
    m_emailText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(480, -1));
    top->Add(m_emailText, 0, wxALL, 5);
    m_sendReport = new wxButton(this, wxID_ANY, "Send Report");
    top->Add(m_sendReport, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    SetSizer(top);
    KeepBuiltSizeAsLeast(this, size);
    // The binding names the base's CallOnSendReportClick, and the destructor unbinds it with the
    // same arguments.
    m_sendReport->Bind(wxEVT_BUTTON, &ReportIssuePnlBase::CallOnSendReportClick, this);
}

ReportIssuePnlBase::~ReportIssuePnlBase() {
    m_sendReport->Unbind(wxEVT_BUTTON, &ReportIssuePnlBase::CallOnSendReportClick, this);
}

ReportIssuePnl::ReportIssuePnl(wxWindow* parent, IState* state) : ReportIssuePnlBase(parent), state_(state) {}

void ReportIssuePnl::OnSendReportClick(wxCommandEvent&) {
    // Both fields are read before the call, so the report carries the text as typed at the moment
    // of the click.
    const std::string description = kivm::ToUTF8Ex(m_descriptionText->GetValue().ToStdWstring());
    const std::string email = kivm::ToUTF8Ex(m_emailText->GetValue().ToStdWstring());
    const bool sent = RunMasterServerCall(
        this, m_sendReport, state_, [&](ExternalDataServiceManager& manager) { manager.SendReport(description, email); });
    // Without this early return, a failed send would still close the dialog and lose what was
    // typed.
    if (!sent) return;  // the dialog stays open with what was typed
    // Ask the dialog to close; its modal loop ends once this handler returns.
    if (wxDialog* dialog = dynamic_cast<wxDialog*>(wxGetTopLevelParent(this))) dialog->Close();
}
