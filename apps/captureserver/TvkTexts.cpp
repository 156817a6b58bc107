/*
 * Keeps the texts of the camera server's windows in five tables, with the Czech text before the
 * English one in each row. Each function builds its table on the first call and from then on
 * returns a reference to that same object. Callers ask for a text by its number, so the numbers
 * are a contract with the calling code: a row can be reworded on its own, but a renumbered row
 * makes another text appear wherever the old number is used.
 */
#include "apps/captureserver/TvkTexts.h"

namespace vistrel {

const TQvLangTable& tvksrv_fm_main_lgd() {
  // The 1 and 32 are the numbers of the first and last row, so a row added at the end needs the
  // second one raised too. A local static is initialised under the language's own guard: two
  // threads making the first call still get one table.
  static const TQvLangTable table(
      "tvksrv_fm_main_lgd", 1, 32,
      {
          {1, "fm_tvksrv_main.fm_tvksrv_main", "Tarvik Server", "Tarvik Server"},
          {2, "fm_tvksrv_main.ToolButton1", "Spustit/pozastavit snímání obrázků", "Start/Stop monitoring"},
          {3, "fm_tvksrv_main.ToolButton2", "Aktualizace programu", "Check for updates..."},
          {4, "fm_tvksrv_main.ToolButton3", "Nastavení", "Options"},
          {5, "fm_tvksrv_main.ToolButton4", "Seznam událostí serveru", "Server log messages"},
          {6, "fm_tvksrv_main.ToolButton6", "Skrýt hlavní formulář", "Hide main window"},
          {7, "fm_tvksrv_main.ToolButton5", "Ukončit program", "End program"},
          {8, "fm_tvksrv_main.Label5hint", "Nové verze ke stažení...", "Download page..."},
          {9, "fm_tvksrv_main.Image3", "Stránky výrobce...", "Producer`s webpages..."},
          {10, "fm_tvksrv_main.lgs_DirectXError", "Chyba při inicializaci DirectX rozhraní",
           "DirectX initialization error"},
          {11, "fm_tvksrv_main.lgs_SendExceptionInfo1", "Během běhu serveru došlo k chybám.",
           "Errors occurred while the server ran."},
          {12, "fm_tvksrv_main.lgs_SendExceptionInfo2",
           "Informace o chybách pomohou výrobci program opravit. Smí být odeslány výrobci?",
           "The error information helps the maker to mend the program. May it be sent to the maker?"},
          {13, "fm_tvksrv_main.lgs_ServerStarted", "Server spuštěn", "Server started"},
          {14, "fm_tvksrv_main.lgs_Stopped", "Zastaveno", "Stopped"},
          {15, "fm_tvksrv_main.lgs_MonitoringStopped", "Snímání obrázků ukončeno", "Monitoring stopped"},
          {16, "fm_tvksrv_main.lgs_MonitoringStarted", "Zahájeno snímání obrázků pro zařízení",
           "Monitoring started from device"},
          {17, "fm_tvksrv_main.lgs_MonitoringStartFailed1", "Start snímání obrázků se nezdařil, chyba",
           "Monitoring failed, error"},
          {18, "fm_tvksrv_main.lgs_MonitoringStartFailed2", "Zkontrolujte, prosím, nastavení", "Please, check options"},
          {19, "fm_tvksrv_main.lgs_Monitoring", "Snímání", "Monitoring"},
          {20, "fm_tvksrv_main.lgs_Continuous", "průběžné", "continuous"},
          {21, "fm_tvksrv_main.lgs_FramePerMin", "obr./min.", "fr./min."},
          {22, "fm_tvksrv_main.lgs_UpdateConnectError",
           "Omlouváme se, server výrobce nebyl dostupný, novější verze nebyla hledána.",
           "We are sorry, the maker's server could not be reached, so no newer version was looked for."},
          {23, "fm_tvksrv_main.lgs_Connected", "Spojeno", "Connected"},
          {24, "fm_tvksrv_main.lgs_ConnectedToClient", "Spojeno s klientem", "Connected to client"},
          {25, "fm_tvksrv_main.lgs_ConnectionClosed1", "Spojení s klientem", "Connection"},
          {26, "fm_tvksrv_main.lgs_ConnectionClosed2", "ukončeno", "closed"},
          {27, "fm_tvksrv_main.lgs_LoginFormCaption", "Tarvik Server - přihlášení", "Tarvik Server - login"},
          {28, "fm_tvksrv_main.lgs_LoginFormPassword", "Heslo", "Password"},
          {29, "fm_tvksrv_main.lgs_InvalidClientPassword", "Neplatné přihlašovací heslo vzdáleného klienta",
           "Invalid remote client password"},
          {30, "fm_tvksrv_main.lgs_PasswordUnreadable",
           "Uložené heslo pro klienty nelze přečíst, server odmítá všechny klienty. Zadejte nové heslo v nastavení.",
           "The stored client password cannot be read, so every client is refused. Set a new password in the "
           "options."},
          {31, "fm_tvksrv_main.lgs_InvalidSetting", "Neplatné nastavení v", "Invalid setting in"},
          {32, "fm_tvksrv_main.lgs_UsedInstead", "místo něj použito", "used instead:"},
      });
  // The reference stays good until static objects are destroyed at exit, so a caller may keep it
  // instead of asking again.
  return table;
}

// Row 16 states the same rule as row 30 of the main table: with an unreadable stored password
// every client is refused. If that behaviour changes, both texts have to change.
const TQvLangTable& tvksrv_fm_options_lgd() {
  // In Qt an ampersand makes the next letter the button's access key. Rows 7 and 8 give Z and P in
  // Czech, C and O in English, so the two buttons never share a key within one language.
  static const TQvLangTable table(
      "tvksrv_fm_options_lgd", 1, 16,
      {
          {1, "fm_tvksrv_options.fm_tvksrv_options", "Tarvik Server", "Tarvik Server"},
          {2, "fm_tvksrv_options.Label1", "Interval pro obnovení obrázku:", "Frame refresh interval:"},
          {3, "fm_tvksrv_options.Label3", "Port:", "Port:"},
          {4, "fm_tvksrv_options.Label2", "Seznam dostupných zařízení:", "Available devices:"},
          {5, "fm_tvksrv_options.CheckBox1",
           "Po spuštění automaticky zahájit snímání obrázků:", "On-start automatic server connection:"},
          {6, "fm_tvksrv_options.CheckBox2", "Spustit server při startu Windows:", "Run server on Windows startup:"},
          {7, "fm_tvksrv_options.BitBtn2", "&Zrušit", "&Cancel"},
          {8, "fm_tvksrv_options.BitBtn1", "&Potvrdit", "&OK"},
          {9, "fm_tvksrv_options.BitBtn3", "Jazyk/Language...", "Language..."},
          {10, "fm_tvksrv_options.SpeedButton1", "Nastavení streamu", "Stream setup"},
          {11, "fm_tvksrv_options.SpeedButton2", "Nastavení obrazu", "Frame setup"},
          {12, "fm_tvksrv_options.Label4", "Velikost obrázku:", "Frame size:"},
          {13, "fm_tvksrv_options.Label5", "Přihlašovací heslo:", "Login password:"},
          {14, "fm_tvksrv_options.SpeedButton3", "Vstupy", "Inputs"},
          {15, "fm_tvksrv_options.Label6", "Vstup:", "Input:"},
          {16, "fm_tvksrv_options.LabelPassword",
           "Uložené heslo nelze přečíst: dokud nezadáte nové, server odmítá všechny klienty.",
           "The stored password cannot be read: every client is refused until a new one is given."},
      });
  return table;
}

// ToolButton1 and ToolButton2 are also names in the main table. Only the form's name before the
// dot tells the keys apart, so it has to stay in each of them.
const TQvLangTable& tvksrv_fm_events_lgd() {
  static const TQvLangTable table("tvksrv_fm_events_lgd", 1, 3,
                                  {
                                      {1, "fm_tvksrv_events.fm_tvksrv_events", "Výpis událostí", "Log events"},
                                      {2, "fm_tvksrv_events.ToolButton1", "Uzavřít", "Close"},
                                      {3, "fm_tvksrv_events.ToolButton2", "Zobrazit zprávu", "Show message"},
                                  });
  return table;
}

// Holds just the two buttons. The login caption and the password label are rows 27 and 28 of the
// main table.
const TQvLangTable& tvkcon_fm_login_lgd() {
  static const TQvLangTable table("tvkcon_fm_login_lgd", 1, 2,
                                  {
                                      {1, "fm_tvkcon_login.ToolButton1", "Potvrdit", "OK"},
                                      {2, "fm_tvkcon_login.ToolButton2", "Zrušit", "Cancel"},
                                  });
  return table;
}

// At the first start this choice is offered before the program sets its language, so the caption
// names both languages and reads the same in either column.
const TQvLangTable& tvk_fm_selectlanguage_lgd() {
  static const TQvLangTable table(
      "tvk_fm_selectlanguage_lgd", 1, 3,
      {
          {1, "fm_tvk_selectlanguage.fm_tvk_selectlanguage", "Jazyk/Language", "Jazyk/Language"},
          {2, "fm_tvk_selectlanguage.BitBtn1", "&Potvrdit", "&OK"},
          {3, "fm_tvk_selectlanguage.BitBtn2", "&Zrušit", "&Cancel"},
      });
  return table;
}

}  // namespace vistrel
