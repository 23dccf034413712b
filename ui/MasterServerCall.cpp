#include "ui/MasterServerCall.h"

#include <exception>
#include <stdexcept>

#include <wx/utils.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include "network/ExternalDataServiceManager.h"
#include "ui/ModalScope.h"

bool RunMasterServerCall(wxWindow* panel, wxWindow* button, IState* state,
                         const std::function<void(ExternalDataServiceManager&)>& call) {
    // Turned off, the button that has the keyboard (the one clicked) loses it, and the dialog is left
    // with no control to take a key, Escape included: it goes back there with the button.
    const wxWeakRef<wxWindow> keyboard(wxWindow::FindFocus());
    button->Disable();
    ExternalDataServiceFactory services;
    ExternalDataConnectionFactory connections;
    try {
        boost::shared_ptr<ExternalDataServiceManager> manager =
            ExternalDataServiceManager::GetInstance(state, &connections, &services);
        if (!manager) throw std::runtime_error("Unable to make the master-server client");
        wxBusyCursor busy;
        call(*manager);
        return true;
    } catch (const std::exception& error) {
        const wxString failure = wxString::FromUTF8(error.what());
        // Later than the input queued meanwhile; a button that is gone by then takes its call with it.
        // The keyboard is back before the message opens, so the dialog has it again once that closes.
        button->CallAfter([panel, button, keyboard, failure]() {
            button->Enable();
            if (keyboard && keyboard->IsEnabled() && wxGetTopLevelParent(keyboard) == wxGetTopLevelParent(button))
                keyboard->SetFocus();
            TellUser(panel, failure, "Calvoro Error", wxOK | wxICON_ERROR);
        });
        return false;
    }
}
