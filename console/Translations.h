// The toolkit's own texts in Simplified Chinese, whatever the system's
// locale: the file dialogs, the standard context menus, the message boxes'
// buttons. Qt ships them as catalogues (Debian's qt6-translations-l10n);
// the window's own texts are written in Chinese where they are made.
#pragma once

namespace console {

// Installs Qt's Simplified Chinese catalogue on the application (made
// before; the window does it when it is first built); false, and the toolkit stays in English, when
// the catalogue is not installed.
bool InstallToolkitTranslations();

}  // namespace console
