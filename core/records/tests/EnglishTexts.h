#pragma once
// The shared texts in English while a test runs (error texts of records and payloads
// come from the shared text table).
#include "core/base/QvLang.h"
#include "core/base/VtsLangResource.h"

namespace vistrel::testing {

class EnglishTexts {
 public:
  EnglishTexts() { LangManager().SetLanguage(qvlEnglish); }
  ~EnglishTexts() { LangManager().SetLanguage(qvlCzech); }

 private:
  Tdm_vts_langresource module_;
};

}  // namespace vistrel::testing
