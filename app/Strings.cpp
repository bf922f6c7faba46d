/*
 * Turns German wordings and identifiers into the text to display and puts values into it. A lookup
 * goes from Localized() through CurrentLanguage() to LocalizedIn(), which searches one of two hash
 * tables and falls back to the key itself. The language is settled at first use from the
 * platform's list, or by SetLanguage(), and is held in the one variable that ChosenLanguage()
 * hands out. FillPlaceholders() is a separate step for the text already looked up: filling first
 * would change the key, and the lookup would miss.
 */
#include "app/Strings.h"

#include <QHash>

#include <optional>

#include "platform/CFBundle.h"

namespace kvapp {
namespace {

// One table row. Both pointers refer to UTF-8 literals, which MakeTable() converts to QString.
struct Translation {
    const char* key;
    const char* text;
};

// Display names of the identifiers that the log viewer shows.
const Translation kGerman[] = {
    {"mlDebug", "Debug"},
    {"mlInfo", "Info"},
    {"mlWarning", "Warnung"},
    {"mlError", "Fehler"},
    {"mlFatal", "Fataler Fehler"},
    {"mcSystem", "System"},
    {"mcAsas", "HIN"},
    {"mcModule", "Modul"},
    {"mcCount", "Anzahl"},
    {"moPReader", "Einlesen"},
    {"moPChecker", "Prüfen"},
    {"moPAnonymizer", "Anonymisieren"},
    {"moPEncrypter", "Verschlüsseln"},
    {"moPSender", "Senden"},
    {"moVCReceiver", "TrustCenter-Empfang"},
    {"moVCChecker", "TrustCenter-Prüfung"},
    {"moPDownloader", "Antworten laden"},
    {"moPWriter", "Antworten schreiben"},
};

// A key must equal the caller's German wording character by character, with its leading or
// trailing spaces ("SYSTEM ") and the single character "…". Where a literal is split over lines
// does not matter, since adjacent pieces are joined before the comparison. Placeholders are filled
// by position, so a translation has to keep their number and order: in the text for a setting that
// was not accepted, the first "%@" is the label and the second the value.
const Translation kFrench[] = {
    // Event log.
    {"    %@DEBUG: %@: %@", "    %@DEBUG: %@: %@"},
    {"    %@DEBUG: %@", "    %@DEBUG: %@"},
    {"    %@WARNUNG: %@: %@", "    %@AVERTISSEMENT: %@: %@"},
    {"    %@WARNUNG: %@", "    %@AVERTISSEMENT: %@"},
    {"    %@FEHLER: %@: %@", "    %@ERREUR: %@: %@"},
    {"    %@FEHLER: %@", "    %@ERREUR: %@"},
    {"    %@FATALER FEHLER: %@: %@", "    %@ERREUR FATALE: %@: %@"},
    {"    %@FATALER FEHLER: %@", "    %@ERREUR FATALE: %@"},
    {"SYSTEM ", "SYSTÈME "},
    // Alerts.
    {"Bei Fragen wenden Sie sich bitte an Ihr TrustCenter",
     "Pour toute question, veuillez vous adresser à votre TrustCenter"},
    {"Sind Sie sicher, dass Sie Rechnungen an '%@' uebermitteln wollen?",
     "Êtes-vous sûr de vouloir transmettre des factures à '%@' ?"},
    {"Ja", "Oui"},
    {"Nein", "Non"},
    {"Kolvan konnte nicht gestartet werden.", "Kolvan n'a pas pu démarrer."},
    {"Kolvan wird gestartet und wartet auf den HIN Client …", "Kolvan démarre et attend le client HIN …"},
    {"Kolvan ist bereit.", "Kolvan est prêt."},
    {"Kolvan wartet seit %@ s auf den HIN Client (höchstens etwa zwei Minuten) …",
     "Kolvan attend le client HIN depuis %@ s (deux minutes environ au plus) …"},
    {"Kolvan Tamber wartet auf die Antwort des Trust Centers und wird danach beendet (höchstens %@ s) …",
     "Kolvan Tamber attend la réponse du Trust Center et se termine ensuite (%@ s au plus) …"},
    {"Die vorige Sitzung von Kolvan Tamber wird noch beendet; Kolvan Tamber startet, sobald sie zu Ende ist "
     "(höchstens %@ s) …",
     "La session précédente de Kolvan Tamber se termine encore ; Kolvan Tamber démarrera dès qu'elle sera finie "
     "(%@ s au plus) …"},
    {"Die vorige Sitzung von Kolvan Tamber ist nicht zu Ende gegangen. Bitte starten Sie Kolvan Tamber später "
     "erneut.",
     "La session précédente de Kolvan Tamber ne s'est pas terminée. Veuillez redémarrer Kolvan Tamber plus "
     "tard."},
    {"Die Verarbeitung steht nicht zur Verfügung. Einzelheiten stehen im Diagnoseprotokoll:\n%@",
     "Le traitement n'est pas disponible. Les détails figurent dans le journal de diagnostic :\n%@"},
    // Main window.
    {"Verarbeitung", "Traitement"},
    {"Ordner", "Dossiers"},
    {"Einstellungen", "Réglages"},
    {"Information", "Information"},
    {"Über Kolvan Tamber", "À propos de Kolvan Tamber"},
    {"Einstellungen …", "Réglages …"},
    {"Velcrest-Protokoll anzeigen", "Afficher le journal Velcrest"},
    {"Hilfe", "Aide"},
    {"Fenster zeigen", "Afficher la fenêtre"},
    {"Beenden", "Quitter"},
    // Main panel.
    {"Automatisch", "Automatique"},
    {"Einlesen", "Lire"},
    {"Prüfen", "Contrôler"},
    {"Anonymisieren", "Anonymiser"},
    {"Senden", "Envoyer"},
    {"Schreiben", "Écrire"},
    {"Abbrechen", "Annuler"},
    // Settings and information.
    {"TrustCenter", "TrustCenter"},
    {"HIN-Login", "Login HIN"},
    {"Arbeitsordner", "Dossier de travail"},
    {"Rechnungsordner", "Dossier des factures"},
    {"Antwortordner", "Dossier des réponses"},
    {"ZSR-Filter für Antworten", "Filtre RCC des réponses"},
    {"Gesendete Rechnungen archivieren", "Archiver les factures envoyées"},
    {"Wählen …", "Choisir …"},
    {"Ordner wählen", "Choisir un dossier"},
    {"Der Arbeitsordner „%@“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf nicht "
     "der Datenordner von Kolvan sein.",
     "Le dossier de travail « %@ » n'a pas été repris : il doit être indiqué comme chemin absolu et ne doit pas "
     "être le dossier de données de Kolvan."},
    {"Der Rechnungsordner „%@“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf weder "
     "der Datenordner von Kolvan noch der Arbeitsordner oder ein Ordner darin sein.",
     "Le dossier des factures « %@ » n'a pas été repris : il doit être indiqué comme chemin absolu et ne doit "
     "être ni le dossier de données de Kolvan, ni le dossier de travail ou un dossier qu'il contient."},
    {"Der Antwortordner „%@“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf weder "
     "der Datenordner von Kolvan noch der Arbeitsordner oder ein Ordner darin sein.",
     "Le dossier des réponses « %@ » n'a pas été repris : il doit être indiqué comme chemin absolu et ne doit "
     "être ni le dossier de données de Kolvan, ni le dossier de travail ou un dossier qu'il contient."},
    {"Die Einstellung „%@“ wurde nicht übernommen: „%@“ ist nicht zulässig.",
     "Le réglage « %@ » n'a pas été repris : « %@ » n'est pas admis."},
    {"Die Einstellung „%@“ konnte nicht gespeichert werden: Die Einstellungen von Kolvan lassen sich nicht "
     "schreiben.",
     "Le réglage « %@ » n'a pas pu être enregistré : les réglages de Kolvan ne peuvent pas être écrits."},
    {"Es gilt weiterhin „%@“.", "La valeur « %@ » reste en vigueur."},
    {"HIN Client", "Client HIN"},
    {"nicht gefunden", "introuvable"},
    {"Kolvan", "Kolvan"},
    {"Programm", "Programme"},
    {"Betriebssystem", "Système d'exploitation"},
    {"EAN", "EAN"},
    {"ESR", "BVR"},
    // Folder browser.
    {"Rechnungen", "Factures"},
    {"Nicht gesendet", "Non envoyées"},
    {"Archiviert", "Archivées"},
    {"Fehlerhaft", "Erronées"},
    {"Antworten", "Réponses"},
    {"Ungelesen", "Non lues"},
    {"Protokolle", "Journaux"},
    {"Tagesprotokolle", "Journaux du jour"},
    {"In den Papierkorb", "Mettre à la corbeille"},
    // Log viewer.
    {"Zeit", "Heure"},
    {"Stufe", "Niveau"},
    {"Klasse", "Classe"},
    {"Herkunft", "Origine"},
    {"Nummer", "Numéro"},
    {"Datei", "Fichier"},
    {"Text", "Texte"},
    {"mlDebug", "Débogage"},
    {"mlInfo", "Info"},
    {"mlWarning", "Avertissement"},
    {"mlError", "Erreur"},
    {"mlFatal", "Erreur fatale"},
    {"mcSystem", "Système"},
    {"mcAsas", "HIN"},
    {"mcModule", "Module"},
    {"mcCount", "Nombre"},
    {"moPReader", "Lecture"},
    {"moPChecker", "Contrôle"},
    {"moPAnonymizer", "Anonymisation"},
    {"moPEncrypter", "Chiffrement"},
    {"moPSender", "Envoi"},
    {"moVCReceiver", "Réception TrustCenter"},
    {"moVCChecker", "Contrôle TrustCenter"},
    {"moPDownloader", "Chargement des réponses"},
    {"moPWriter", "Écriture des réponses"},
};

// N is deduced from the array, so a new row needs no count changed. The strings are copied into
// the hash. A key that occurs twice keeps the text of its last row, because insert() replaces the
// earlier one.
template <size_t N>
QHash<QString, QString> MakeTable(const Translation (&entries)[N]) {
    QHash<QString, QString> table;
    for (const Translation& t : entries) table.insert(QString::fromUtf8(t.key), QString::fromUtf8(t.text));
    return table;
}

// The first call builds both tables, whichever language is asked for; later calls only pick one.
// The reference stays valid until the statics are destroyed at process exit, so callers need no
// copy.
const QHash<QString, QString>& Table(Language language) {
    static const QHash<QString, QString> german = MakeTable(kGerman);
    static const QHash<QString, QString> french = MakeTable(kFrench);
    return language == Language::French ? french : german;
}

// Empty means that no language has been settled yet. The reference lets CurrentLanguage() and
// SetLanguage() write to the same variable.
std::optional<Language>& ChosenLanguage() {
    static std::optional<Language> chosen;
    return chosen;
}

// Gives the user's language tags in order of preference. Without a list from the platform the
// result is empty, which ChooseLanguage() turns into German.
std::vector<std::string> PreferredLanguages() {
    std::vector<std::string> out;
    CFArrayRef list = CFLocaleCopyPreferredLanguages();
    if (!list) return out;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        auto s = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i));
        // The array and its strings are borrowed from list, so each tag is copied before the
        // release below. CFStringGetCStringPtr() may return null when it has no direct pointer to
        // the text; such a tag is left out.
        if (const char* text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) out.emplace_back(text);
    }
    // The list came from a Copy function, so it is owned here and has to be released once.
    CFRelease(list);
    return out;
}

}  // namespace

// The first tag that matches either language decides, and tags of other languages are passed over:
// "en-US", "fr-CH", "de" gives French, while "de-CH", "fr" gives German.
Language ChooseLanguage(const std::vector<std::string>& preferred) {
    for (const std::string& tag : preferred) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It covers regional tags such as "fr-CH" and is case-sensitive.
        if (tag.rfind("fr", 0) == 0) return Language::French;
        if (tag.rfind("de", 0) == 0) return Language::German;
    }
    return Language::German;
}

// Asks the platform again at each call; CurrentLanguage() is the one that remembers the result.
Language PreferredLanguage() { return ChooseLanguage(PreferredLanguages()); }

// The first call fixes the answer, so a later change of the system's languages has no effect in
// this process. If SetLanguage() ran before, the platform is not asked at all.
Language CurrentLanguage() {
    std::optional<Language>& chosen = ChosenLanguage();
    if (!chosen) chosen = PreferredLanguage();
    return *chosen;
}

// Affects later lookups only; texts already fetched, such as widget labels, keep their wording.
void SetLanguage(Language language) { ChosenLanguage() = language; }

// The fallback to the key is what shows most texts in German: "Beenden" has no row in kGerman and
// comes back unchanged, while "mlError" becomes "Fehler". In French, a key that differs from its
// row even slightly shows up in German, with no error reported. The result is not looked up again.
QString LocalizedIn(Language language, const QString& key) {
    const QHash<QString, QString>& table = Table(language);
    auto it = table.constFind(key);
    return it == table.constEnd() ? key : *it;
}

QString Localized(const QString& key) { return LocalizedIn(CurrentLanguage(), key); }
// Reads the literal as UTF-8, like the table keys; another decoding would make keys with umlauts
// miss.
QString Localized(const char* key) { return Localized(QString::fromUtf8(key)); }

// Walks format once and appends to out, which is not scanned again. With the values "a%@b" and
// "c", the format "%@: 5%% %@" gives "a%@b: 5% c". Values left over after the last placeholder are
// ignored.
QString FillPlaceholders(const QString& format, const QStringList& values) {
    QString out;
    // Only an estimate that saves reallocations; longer values still make the string grow.
    out.reserve(format.size() + 64);
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // The bound keeps the look at the next character inside the text; a '%' at the very end is
        // copied below like an ordinary character.
        if (c == u'%' && i + 1 < format.size()) {
            const QChar d = format[i + 1];
            if (d == u'@') {
                if (next < values.size()) out += values[next];
                // Counts even when the values have run out, so each later placeholder is left
                // empty as well.
                ++next;
                // Steps over the '@'; the loop's own increment steps over the '%'.
                ++i;
                continue;
            }
            // Both signs are consumed together, so the second cannot begin a placeholder: "%%@"
            // gives "%@" and uses up no value.
            if (d == u'%') {
                out += u'%';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace kvapp
