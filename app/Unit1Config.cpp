// Named configurations of the main window: the profile file and the secret store.
#include "app/Unit1.h"

namespace Unit1 {

void TForm1::ListConfigs() {}
void TForm1::LoadConfig(const std::string&) {}
void TForm1::SaveConfig(const std::string&) {}
void TForm1::ComboBoxCfgDropDown() {}
void TForm1::ComboBoxCfgChange() {}
void TForm1::ButtonSaveClick() {}
void TForm1::LoadStartupConfig() {}

} // namespace Unit1
