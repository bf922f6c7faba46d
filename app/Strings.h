// The application's strings tables and the filling of "%@" placeholders.
//
// Every text the application shows is looked up by its German wording (the
// key); the German table only names the identifiers of the log viewer, the
// French table translates everything. A key without a translation is shown as
// it stands. The language follows the framework's rule: the first of the
// user's preferred languages that begins with "de" or "fr" decides, French when
// it begins with "fr", German otherwise (also when none does).
//
// Main thread only (the tables themselves are immutable after first use).
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace kvapp {

enum class Language { German, French };

// The framework's rule over a list of language tags ("fr-CH", "de", "en").
Language ChooseLanguage(const std::vector<std::string>& preferred);
// The language the platform's preferred languages give now.
Language PreferredLanguage();
// The language of this process: PreferredLanguage(), taken once.
Language CurrentLanguage();
// Replaces the language of this process (tests and the language-neutral
// benchmarks use it).
void SetLanguage(Language language);

// The translation of key in the current language's table, else key itself.
QString Localized(const QString& key);
QString Localized(const char* key);
QString LocalizedIn(Language language, const QString& key);

// Fills the "%@" placeholders of format, in order, with values, in one pass:
// the text of a value is never read again as a format, so a '%' in a file name
// or a Trust Center's text stays as it is. "%%" gives one '%'; a placeholder
// without a value gives the empty text; any other '%' is kept.
QString FillPlaceholders(const QString& format, const QStringList& values);

}  // namespace kvapp
