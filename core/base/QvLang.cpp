/*
 * Looks up interface texts by key or number and puts them into controls. A driver registers with
 * the single manager on construction, receives the current language, and loads its key list once,
 * after the init procedures registered under its full name have run. A lookup then turns a key
 * into an id and asks the table callback for the text in the driver's language. Where both locks
 * are held, the manager's is taken first and the driver's second; both are re-entered by the same
 * thread, so they must be recursive. Change handlers are copied under a lock and called after it
 * is released.
 */
#include "core/base/QvLang.h"

#include <algorithm>
#include <charconv>

#include "core/platform/Errors.h"

namespace vistrel {

// ---- Language type -----------------------------------------------------------------

std::string LangTypeIdentifier(TQvLangType language) { return language == qvlEnglish ? "qvlEnglish" : "qvlCzech"; }

std::string LangTypeDisplayName(TQvLangType language) { return language == qvlEnglish ? "English" : "Česky"; }

// The match is exact and case-sensitive; on false the output keeps its former value.
bool FindLangType(const std::string& identifier, TQvLangType& language) {
  if (identifier == "qvlCzech") {
    language = qvlCzech;
    return true;
  }
  if (identifier == "qvlEnglish") {
    language = qvlEnglish;
    return true;
  }
  return false;
}

// Adjacent breaks do give an empty item: "a##b" yields "a", "" and "b". An empty text yields no
// items at all.
std::vector<std::string> SplitComboItems(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t hash = text.find('#', start);
    if (hash == std::string::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, hash - start));
    start = hash + 1;
  }
  return items;
}

// ---- Language list -----------------------------------------------------------------

void TQvLangList::Clear() {
  // The languages go too, so after a Clear they have to be added again before Texts finds a list.
  keys_.clear();
  ids_.clear();
  index_.clear();
  languages_.clear();
  texts_.clear();
}

int TQvLangList::AddKey(const std::string& key, int32_t id) {
  const int position = Count();
  keys_.push_back(key);
  ids_.push_back(id);
  index_.emplace(key, position);  // keeps the first position of a repeated key
  // Each text list must stay as long as keys_, because one position addresses the key, its id and
  // its texts.
  for (auto& texts : texts_) texts.emplace_back();
  return position;
}

void TQvLangList::AddLanguage(TQvLangType language) {
  if (std::find(languages_.begin(), languages_.end(), language) != languages_.end()) return;
  languages_.push_back(language);
  // Builds a list of keys_.size() empty strings, so keys added before the language have their
  // entries too.
  texts_.emplace_back(keys_.size());
}

int TQvLangList::IndexOfKey(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? -1 : it->second;
}

std::vector<std::string>* TQvLangList::Texts(TQvLangType language) {
  for (size_t i = 0; i < languages_.size(); ++i) {
    // The pointer leads into texts_, so a later AddLanguage or Clear can leave it dangling.
    if (languages_[i] == language) return &texts_[i];
  }
  return nullptr;
}

// ---- Common driver -----------------------------------------------------------------

TQvCommonLangDriver::TQvCommonLangDriver(std::string name) : name_(std::move(name)) {
  // No handler can be installed yet at this point, so registering stores the language without
  // firing anything.
  TQvLangManager::Instance().RegisterDriver(*this);
}

TQvCommonLangDriver::~TQvCommonLangDriver() { TQvLangManager::Instance().UnregisterDriver(*this); }

TQvLangType TQvCommonLangDriver::Language() const {
  TLockGuard guard(lock_);
  return language_;
}

// Until languageSet_ is true the first call stores even a language equal to the initial qvlCzech.
// The handler is returned, not called, because the caller may still hold the manager's lock.
TQvLangDriverEvent TQvCommonLangDriver::StoreLanguage(TQvLangType language) {
  TLockGuard guard(lock_);
  if (languageSet_ && language_ == language) return {};
  language_ = language;
  languageSet_ = true;
  return onChangeLanguage_;
}

// Makes the next StoreLanguage count as a change even for an equal language; the manager's
// SetLanguage relies on this.
void TQvCommonLangDriver::ClearLanguageSet() {
  TLockGuard guard(lock_);
  languageSet_ = false;
}

void TQvCommonLangDriver::SetLanguage(TQvLangType language) {
  // The handler is called after the lock is left, so that it may translate windows
  // and ask this driver for texts from any thread without holding us up.
  TQvLangDriverEvent handler = StoreLanguage(language);
  if (handler) handler(*this);
}

void TQvCommonLangDriver::SetOnChangeLanguage(TQvLangDriverEvent handler) {
  TLockGuard guard(lock_);
  onChangeLanguage_ = std::move(handler);
}

bool TQvCommonLangDriver::ButtonCaptMode() const {
  TLockGuard guard(lock_);
  return buttonCaptMode_;
}

void TQvCommonLangDriver::SetButtonCaptMode(bool on) {
  TLockGuard guard(lock_);
  buttonCaptMode_ = on;
}

bool TQvCommonLangDriver::StringsLoaded() const {
  TLockGuard guard(lock_);
  return stringsLoaded_;
}

int TQvCommonLangDriver::KeyCount() {
  TLockGuard guard(lock_);
  return LangList().Count();
}

// The caller takes ownership: LangList puts the result into list_.
TQvLangList* TQvCommonLangDriver::CreateLangList() { return new TQvLangList(); }

// The guard covers only the creation. The returned reference is used after it is released, which
// is why callers hold Lock() themselves for as long as they read or fill the list.
TQvLangList& TQvCommonLangDriver::LangList() {
  TLockGuard guard(lock_);
  if (!list_) list_.reset(CreateLangList());
  return *list_;
}

void TQvCommonLangDriver::FireChangeLanguage() {
  TQvLangDriverEvent handler;
  {
    TLockGuard guard(lock_);
    handler = onChangeLanguage_;
  }
  if (handler) handler(*this);
}

bool TQvCommonLangDriver::LoadOnce() {
  {
    TLockGuard guard(lock_);
    if (stringsLoaded_) return false;
  }
  // Runs without the driver's lock, since RunInit takes the manager's lock and the reverse order
  // could deadlock with SetLanguage. Two threads arriving together may therefore both run the init
  // procedures; the second check below lets only one of them load.
  TQvLangManager::Instance().RunInit(*this);
  TLockGuard guard(lock_);
  if (stringsLoaded_) return false;  // another thread finished first
  LoadStrings();
  // Set after loading, so a LoadStrings that throws leaves the flag false and the next call tries
  // again.
  stringsLoaded_ = true;
  return true;
}

void TQvCommonLangDriver::InitStrings() { LoadOnce(); }

TQvLangForm* TQvCommonLangDriver::CollectFormItems(std::vector<TQvLangControl*>& controls,
                                                   std::vector<TQvLangAction*>& actions) {
  // Emptied first, so that without a form the caller gets two empty lists and not old contents.
  controls.clear();
  actions.clear();
  if (!form_) return nullptr;
  controls = form_->Controls();
  actions = form_->Actions();
  return form_;
}

std::string TQvCommonLangDriver::GetString(const std::string&) { return ""; }

std::string TQvCommonLangDriver::GetStringByIndex(int32_t) { return ""; }

// For a form named "Main" the keys are "Main.Main" for its own caption and, for example, "Main.Ok"
// for a control or action named "Ok". Null entries in either list are skipped.
void TQvCommonLangDriver::TranslateForm(TQvLangForm& form) {
  const std::string prefix = form.Name() + ".";
  // A form without a text for its own key keeps its caption, like any control.
  ApplyToControl(form, GetString(prefix + form.Name()));
  for (TQvLangControl* control : form.Controls()) {
    if (control) ApplyToControl(*control, GetString(prefix + control->Name()));
  }
  for (TQvLangAction* action : form.Actions()) {
    if (!action) continue;
    const std::string text = GetString(prefix + action->Name());
    if (text.empty()) continue;
    action->SetCaption(text);
    action->SetHint(text);
  }
}

void TQvCommonLangDriver::ApplyToControl(TQvLangControl& control, const std::string& text) {
  if (text.empty()) return;  // a missing key leaves the design-time caption
  switch (control.Kind()) {
    case TQvControlKind::Label:
    case TQvControlKind::RadioButton:
    case TQvControlKind::TabSheet:
    case TQvControlKind::BitBtn:
    case TQvControlKind::Panel:
    case TQvControlKind::GroupBox:
    case TQvControlKind::CheckBox:
    case TQvControlKind::VTSButton:
    case TQvControlKind::Form:
      control.SetCaption(text);
      break;
    case TQvControlKind::SpeedButton:
    case TQvControlKind::ToolButton:
      control.SetHint(text);
      // The hint is set in both modes; the caption is replaced only when the mode is on.
      if (ButtonCaptMode()) control.SetCaption(text);
      break;
    case TQvControlKind::Image:
      control.SetHint(text);
      break;
    case TQvControlKind::ComboBox:
      control.SetItems(SplitComboItems(text));
      break;
    case TQvControlKind::Other:
      break;
  }
}

// ---- Driver over a generated text table ---------------------------------------------

namespace {

// The whole text must be a number that fits 32 bits: "12" gives 12, while "12a", " 12", "+5", an
// empty text and an overflow give 0.
int32_t StrToIntDef0(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

TQvPasFileLangDriver::TQvPasFileLangDriver(std::string name) : TQvCommonLangDriver(std::move(name)) {}

std::string TQvPasFileLangDriver::GetFullName() const {
  TLockGuard guard(Lock());
  return unitOwner_ + "." + formOwner_ + "." + Name();
}

void TQvPasFileLangDriver::SetUnitOwner(std::string unitOwner) {
  TLockGuard guard(Lock());
  unitOwner_ = std::move(unitOwner);
}

void TQvPasFileLangDriver::SetFormOwner(std::string formOwner) {
  TLockGuard guard(Lock());
  formOwner_ = std::move(formOwner);
}

void TQvPasFileLangDriver::SetDirectInit(bool on) {
  TLockGuard guard(Lock());
  directInit_ = on;
}

bool TQvPasFileLangDriver::DirectInit() const {
  TLockGuard guard(Lock());
  return directInit_;
}

// All three are replaced under one lock, so a concurrent LoadStrings never mixes callbacks of two
// tables.
void TQvPasFileLangDriver::SetCallbacks(TQvKeyByIndexFunc keyByIndex, TQvTextByIndexFunc textByIndex,
                                        TQvConstValueFunc constValue) {
  TLockGuard guard(Lock());
  keyByIndex_ = std::move(keyByIndex);
  textByIndex_ = std::move(textByIndex);
  constValue_ = std::move(constValue);
}

TQvLangList* TQvPasFileLangDriver::CreateLangList() { return new TQvMemoLangList(); }

// Runs under the driver's lock, callbacks included, so a callback must not take the manager's lock
// here. Both ends of the range count: 5 to 7 gives ids 5, 6 and 7 at positions 0, 1 and 2.
void TQvPasFileLangDriver::LoadStrings() {
  TLockGuard guard(Lock());
  TQvLangList& list = LangList();
  list.Clear();
  // The list stays empty, yet LoadOnce still marks the strings as loaded, so the callbacks must be
  // installed before the first load.
  if (!keyByIndex_ || !constValue_) return;
  const int64_t min = StrToIntDef0(constValue_("QV_LANG_CONST_MIN"));
  const int64_t max = StrToIntDef0(constValue_("QV_LANG_CONST_MAX"));
  // Only the keys are kept: texts are asked from the table at each lookup.
  for (int64_t id = min; id <= max; ++id) {
    list.AddKey(keyByIndex_(static_cast<int32_t>(id)), static_cast<int32_t>(id));
  }
}

void TQvPasFileLangDriver::InitStrings() {
  // Only the call that really loaded the strings fires, so repeated calls do not translate the
  // window again.
  if (LoadOnce() && !DirectInit()) FireChangeLanguage();
}

void TQvPasFileLangDriver::Loaded() {
  // With direct init the strings load here without a change event; otherwise loading is left to
  // InitStrings.
  if (DirectInit()) LoadOnce();
}

// Callback and language are copied under the lock and the table is asked outside it, so a slow or
// re-entrant callback does not hold up other threads.
std::string TQvPasFileLangDriver::GetStringByIndex(int32_t index) {
  TQvTextByIndexFunc text;
  TQvLangType language;
  {
    TLockGuard guard(Lock());
    text = textByIndex_;
    language = Language();
  }
  return text ? text(language, index) : "";
}

std::string TQvPasFileLangDriver::GetString(const std::string& key) {
  TQvTextByIndexFunc text;
  TQvLangType language;
  int32_t id;
  {
    TLockGuard guard(Lock());
    TQvLangList& list = LangList();
    const int position = list.IndexOfKey(key);
    // An unknown key, or any key before loading, gives an empty text, which ApplyToControl takes
    // as "leave unchanged".
    if (position < 0) return "";
    id = list.Id(position);
    text = textByIndex_;
    language = Language();
  }
  return text ? text(language, id) : "";
}

// ---- Manager -----------------------------------------------------------------------

TQvLangManager& TQvLangManager::Instance() {
  // Never destroyed: drivers of static objects may unregister during exit.
  static TQvLangManager* manager = new TQvLangManager();
  return *manager;
}

void TQvLangManager::RegisterLangUnit(const std::string& name, TQvLangInitProc init) {
  TLockGuard guard(lock_);
  inits_.emplace_back(name, std::move(init));
}

// Adding the driver and storing current_ happen under one lock, so a concurrent SetLanguage either
// finds the driver in the list or has already set the language it gets here.
void TQvLangManager::RegisterDriver(TQvCommonLangDriver& driver) {
  TQvLangDriverEvent handler;
  {
    TLockGuard guard(lock_);
    driver.registration_ = ++registrations_;
    drivers_.push_back(&driver);
    handler = driver.StoreLanguage(current_);
  }
  if (handler) handler(driver);
}

void TQvLangManager::UnregisterDriver(TQvCommonLangDriver& driver) {
  TLockGuard guard(lock_);
  drivers_.erase(std::remove(drivers_.begin(), drivers_.end(), &driver), drivers_.end());
  // The remembered default must not outlive its driver.
  if (defaultDriver_ == &driver) defaultDriver_ = nullptr;
}

// Matching procedures are copied and then run in registration order without the lock, so they may
// call the manager or the driver freely.
void TQvLangManager::RunInit(TQvCommonLangDriver& driver) {
  const std::string fullName = driver.GetFullName();
  std::vector<TQvLangInitProc> procs;
  {
    TLockGuard guard(lock_);
    for (const auto& [name, init] : inits_) {
      if (name == fullName && init) procs.push_back(init);
    }
  }
  for (const TQvLangInitProc& init : procs) init(driver);
}

TQvCommonLangDriver& TQvLangManager::GetDefaultDriver() {
  TLockGuard guard(lock_);
  if (!defaultDriver_) {
    if (drivers_.empty()) throw Exception("Missing a default language driver");
    // Remembered until this driver unregisters; the next call then picks the oldest one left, or
    // throws when there is none.
    defaultDriver_ = drivers_.front();
  }
  return *defaultDriver_;
}

TQvLangType TQvLangManager::GetLanguage() {
  TLockGuard guard(lock_);
  // The lock is held across both steps, so the driver cannot unregister before its language is
  // read. The result can differ from CurrentLanguage after a driver's own SetLanguage.
  return GetDefaultDriver().Language();
}

TQvLangType TQvLangManager::CurrentLanguage() const {
  TLockGuard guard(lock_);
  return current_;
}

void TQvLangManager::SetLanguage(TQvLangType language) {
  struct Pending {
    TQvCommonLangDriver* driver;
    uint64_t registration;
    TQvLangDriverEvent handler;
  };
  std::vector<Pending> toFire;
  {
    TLockGuard guard(lock_);
    current_ = language;
    for (TQvCommonLangDriver* driver : drivers_) {
      // Without this, a driver already in the requested language would return no handler and its
      // window would not be translated again.
      driver->ClearLanguageSet();
      TQvLangDriverEvent handler = driver->StoreLanguage(language);
      if (handler) toFire.push_back({driver, driver->registration_, std::move(handler)});
    }
  }
  // Handlers run without our lock; a driver that a previous handler destroyed is
  // skipped, also when a new driver has taken its address meanwhile. Drivers belong
  // to windows and modules of the main thread, which is also where the language
  // changes, so none can vanish between check and call.
  for (Pending& p : toFire) {
    {
      TLockGuard guard(lock_);
      // The address is searched first: only a pointer still in the list may be dereferenced to
      // compare its registration number.
      if (std::find(drivers_.begin(), drivers_.end(), p.driver) == drivers_.end() ||
          p.driver->registration_ != p.registration) {
        continue;
      }
    }
    p.handler(*p.driver);
  }
}

std::vector<std::pair<std::string, int>> TQvLangManager::GetLanguageNames() {
  return {{LangTypeDisplayName(qvlCzech), qvlCzech}, {LangTypeDisplayName(qvlEnglish), qvlEnglish}};
}

int TQvLangManager::DriverCount() const {
  TLockGuard guard(lock_);
  return static_cast<int>(drivers_.size());
}

}  // namespace vistrel
