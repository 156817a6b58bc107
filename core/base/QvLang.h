#pragma once
// The language runtime: one language manager per process, one language driver per
// window or module, and the generated text tables the drivers read through
// callbacks. Every text the system shows exists in Czech and in English.
//
// Windows translate themselves from keys made of the form name, a point and the
// component name; code asks for numbered texts. The core knows windows only through
// the small TQvLangForm/TQvLangControl/TQvLangAction interfaces below, which the
// windows implement by object name; no toolkit reaches the core.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/platform/Sync.h"

namespace vistrel {

// The language. The numbers are what the configuration stores; the identifiers
// name the sections of the language files.
enum TQvLangType : int32_t {
  qvlCzech = 0,
  qvlEnglish = 1,
};

// "qvlCzech" / "qvlEnglish".
std::string LangTypeIdentifier(TQvLangType language);
// "Česky" / "English".
std::string LangTypeDisplayName(TQvLangType language);
// "qvlCzech" or "qvlEnglish" to the language; false for any other text.
bool FindLangType(const std::string& identifier, TQvLangType& language);

// The keys of a driver with their numeric ids (same order), the languages present
// and one text list per language (same order as the keys). Adding a language adds
// a text list with one empty entry per key; adding a key adds an empty entry to
// every text list.
class TQvLangList {
 public:
  void Clear();
  int AddKey(const std::string& key, int32_t id);
  void AddLanguage(TQvLangType language);
  int Count() const { return static_cast<int>(keys_.size()); }
  const std::string& Key(int index) const { return keys_.at(index); }
  int32_t Id(int index) const { return ids_.at(index); }
  // Position of the key, -1 when absent (the first one when a key repeats).
  int IndexOfKey(const std::string& key) const;
  const std::vector<TQvLangType>& Languages() const { return languages_; }
  // The text list of a language; nullptr when the language was not added.
  std::vector<std::string>* Texts(TQvLangType language);

 private:
  std::vector<std::string> keys_;
  std::vector<int32_t> ids_;
  std::unordered_map<std::string, int> index_;
  std::vector<TQvLangType> languages_;
  std::vector<std::vector<std::string>> texts_;
};

// The design-time variant of the list; it has no behaviour of its own.
class TQvMemoLangList : public TQvLangList {};

// ---- What the windows implement ----------------------------------------------------

// The kinds of controls that take a text; each gets it as ApplyToControl says.
enum class TQvControlKind {
  Other,  // left unchanged
  Label,
  RadioButton,
  TabSheet,
  BitBtn,
  Panel,
  GroupBox,
  CheckBox,
  VTSButton,  // the system's own button
  Form,
  SpeedButton,
  ToolButton,
  Image,
  ComboBox,
};

class TQvLangControl {
 public:
  virtual ~TQvLangControl() = default;
  // The component name (the object name of the window's widget).
  virtual std::string Name() const = 0;
  virtual TQvControlKind Kind() const = 0;
  virtual void SetCaption(const std::string& /*text*/) {}
  virtual void SetHint(const std::string& /*text*/) {}
  // Replaces the item list (combo boxes).
  virtual void SetItems(const std::vector<std::string>& /*items*/) {}
};

class TQvLangAction {
 public:
  virtual ~TQvLangAction() = default;
  virtual std::string Name() const = 0;
  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetHint(const std::string& text) = 0;
};

// A window: its name is the form name of the text keys.
class TQvLangForm : public TQvLangControl {
 public:
  TQvControlKind Kind() const override { return TQvControlKind::Form; }
  // Every control of the form, depth-first through all nested containers (the form
  // itself not included).
  virtual std::vector<TQvLangControl*> Controls() = 0;
  // The actions the form owns.
  virtual std::vector<TQvLangAction*> Actions() { return {}; }
};

// The items of a combo box text: every "#" is a line break ("4#4A#5#" gives "4",
// "4A" and "5"; a final break adds no empty item).
std::vector<std::string> SplitComboItems(const std::string& text);

// ---- Drivers ----------------------------------------------------------------------

class TQvCommonLangDriver;
using TQvLangDriverEvent = std::function<void(TQvCommonLangDriver& driver)>;

class TQvCommonLangDriver {
 public:
  // Registers with the manager, which sets the manager's current language.
  explicit TQvCommonLangDriver(std::string name);
  virtual ~TQvCommonLangDriver();
  TQvCommonLangDriver(const TQvCommonLangDriver&) = delete;
  TQvCommonLangDriver& operator=(const TQvCommonLangDriver&) = delete;

  const std::string& Name() const { return name_; }
  TQvLangType Language() const;
  // Nothing when the language was set before and is equal; otherwise stores it and
  // fires OnChangeLanguage. The handler runs after the driver's lock is released.
  void SetLanguage(TQvLangType language);
  void SetOnChangeLanguage(TQvLangDriverEvent handler);
  bool ButtonCaptMode() const;
  void SetButtonCaptMode(bool on);
  bool StringsLoaded() const;
  // The number of keys loaded.
  int KeyCount();

  virtual std::string GetFullName() const = 0;
  virtual void InitStrings();
  // The owning form, then all its controls depth-first, and its actions (for the
  // text editor). The form is the one given by SetForm; nullptr when none.
  virtual TQvLangForm* CollectFormItems(std::vector<TQvLangControl*>& controls, std::vector<TQvLangAction*>& actions);
  virtual std::string GetString(const std::string& key);
  virtual std::string GetStringByIndex(int32_t index);
  // The owner's "loaded" notification, called once the driver's properties are set.
  virtual void Loaded() {}

  void SetForm(TQvLangForm* form) { form_ = form; }
  // Caption from key form + "." + form, every control from form + "." + control,
  // every action whose key has a text gets it as caption and hint.
  void TranslateForm(TQvLangForm& form);
  // Nothing for an empty text; otherwise by the kind of the control.
  void ApplyToControl(TQvLangControl& control, const std::string& text);

 protected:
  virtual TQvLangList* CreateLangList();
  virtual void LoadStrings() = 0;
  // Fires OnChangeLanguage (outside every lock of the driver).
  void FireChangeLanguage();
  // Steps 1 to 3 of initialising (run the registered init procedures, load the
  // strings, set the loaded flag); false when the strings were loaded already.
  bool LoadOnce();
  // Created on first use through CreateLangList (not from the constructor, where
  // the override is not yet in place). Call under Lock().
  TQvLangList& LangList();
  TCriticalSection& Lock() const { return lock_; }

 private:
  friend class TQvLangManager;
  // Under the driver's lock; returns the handler to fire, empty when nothing changed.
  TQvLangDriverEvent StoreLanguage(TQvLangType language);
  void ClearLanguageSet();

  std::string name_;
  // Set by the manager when the driver registers (under the manager's lock): tells a
  // driver from a later one that took the same address.
  uint64_t registration_ = 0;
  mutable TCriticalSection lock_;
  std::unique_ptr<TQvLangList> list_;
  TQvLangType language_ = qvlCzech;
  bool languageSet_ = false;
  bool stringsLoaded_ = false;
  bool buttonCaptMode_ = true;
  TQvLangDriverEvent onChangeLanguage_;
  TQvLangForm* form_ = nullptr;
};

// The callbacks a generated text table installs.
using TQvKeyByIndexFunc = std::function<std::string(int32_t index)>;
using TQvTextByIndexFunc = std::function<std::string(TQvLangType language, int32_t index)>;
using TQvConstValueFunc = std::function<std::string(const std::string& name)>;

// A driver that reads a generated text table through its three callbacks.
class TQvPasFileLangDriver : public TQvCommonLangDriver {
 public:
  explicit TQvPasFileLangDriver(std::string name);

  std::string GetFullName() const override;
  void InitStrings() override;
  std::string GetString(const std::string& key) override;
  std::string GetStringByIndex(int32_t index) override;
  void Loaded() override;

  void SetUnitOwner(std::string unitOwner);
  void SetFormOwner(std::string formOwner);
  // Default true; every window and module of the system sets it to false.
  void SetDirectInit(bool on);
  bool DirectInit() const;
  void SetIniFileName(std::string name) { iniFileName_ = std::move(name); }
  void SetPasFileName(std::string name) { pasFileName_ = std::move(name); }
  void SetCallbacks(TQvKeyByIndexFunc keyByIndex, TQvTextByIndexFunc textByIndex, TQvConstValueFunc constValue);

 protected:
  TQvLangList* CreateLangList() override;
  void LoadStrings() override;

 private:
  std::string unitOwner_;
  std::string formOwner_;
  std::string iniFileName_;
  std::string pasFileName_;
  bool directInit_ = true;
  TQvKeyByIndexFunc keyByIndex_;
  TQvTextByIndexFunc textByIndex_;
  TQvConstValueFunc constValue_;
};

// ---- The manager --------------------------------------------------------------------

using TQvLangInitProc = std::function<void(TQvCommonLangDriver& driver)>;

class TQvLangManager {
 public:
  // The one manager of the process; it lives until the process ends.
  static TQvLangManager& Instance();

  // Generated units register their install routine under the unit name, a point,
  // the form name, a point and the driver name.
  void RegisterLangUnit(const std::string& name, TQvLangInitProc init);
  void RegisterDriver(TQvCommonLangDriver& driver);
  void UnregisterDriver(TQvCommonLangDriver& driver);
  // Runs every registered init procedure named like the driver's full name.
  void RunInit(TQvCommonLangDriver& driver);
  // The first registered driver; "Missing a default language driver" when none.
  TQvCommonLangDriver& GetDefaultDriver();
  // The language of the default driver.
  TQvLangType GetLanguage();
  // The manager's current language (what new drivers get).
  TQvLangType CurrentLanguage() const;
  // Stores the language and sets it on every driver, so that every driver fires
  // OnChangeLanguage even when its language did not change. The handlers run after
  // the manager's and the drivers' locks are released.
  void SetLanguage(TQvLangType language);
  // "Česky" (0) and "English" (1).
  static std::vector<std::pair<std::string, int>> GetLanguageNames();
  int DriverCount() const;

 private:
  TQvLangManager() = default;

  mutable TCriticalSection lock_;
  std::vector<std::pair<std::string, TQvLangInitProc>> inits_;
  std::vector<TQvCommonLangDriver*> drivers_;
  TQvCommonLangDriver* defaultDriver_ = nullptr;
  TQvLangType current_ = qvlCzech;
  uint64_t registrations_ = 0;
};

inline TQvLangManager& LangManager() { return TQvLangManager::Instance(); }

}  // namespace vistrel
