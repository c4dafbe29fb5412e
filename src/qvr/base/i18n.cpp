#include "qvr/base/i18n.h"

#include <QGuiApplication>

#include <atomic>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace qvr::i18n {
namespace {

constexpr Language LANGUAGES[] = {
    {"en", "English", false},
    {"he", "עברית", true},
    {"ru", "Русский", false},
    {"ar", "العربية", true},
};

// One row per source text, so that no language can lack a text the others have.
constexpr Row ROWS[] = {
    // Main window
    {"Connect", "התחבר", "Подключиться", "اتصال"},
    {"Contacts", "אנשי קשר", "Контакты", "جهات الاتصال"},
    {"Settings", "הגדרות", "Настройки", "الإعدادات"},
    {"Starting...", "מתחיל...", "Запуск...", "جارٍ البدء..."},
    {"Menu", "תפריט", "Меню", "القائمة"},
    {"Language", "שפה", "Язык", "اللغة"},
    {"Appearance", "מראה", "Оформление", "المظهر"},
    {"Printer sharing", "שיתוף מדפסת", "Общий доступ к принтеру", "مشاركة الطابعة"},
    {"Wake a computer", "השכמת מחשב", "Разбудить компьютер", "إيقاظ حاسوب"},
    {"Session recording", "הקלטת הפעלות", "Запись сеансов", "تسجيل الجلسات"},
    {"This desk", "העמדה הזו", "Этот компьютер", "هذا الجهاز"},
    {"Give these two to the person who should connect:", "מסרו את שני אלה לאדם שאמור להתחבר:",
     "Сообщите эти два значения тому, кто должен подключиться:",
     "أعطِ هاتين القيمتين للشخص الذي سيتصل:"},
    {"Your ID", "המזהה שלך", "Ваш ID", "المعرّف الخاص بك"},
    {"Copy", "העתק", "Копировать", "نسخ"},
    {"Password for this session", "סיסמה להפעלה זו", "Пароль для этого сеанса",
     "كلمة المرور لهذه الجلسة"},
    {"New", "חדשה", "Новый", "جديدة"},
    {"Rendezvous server: connecting...", "שרת המפגש: מתחבר...", "Сервер рандеву: подключение...",
     "خادم الالتقاء: جارٍ الاتصال..."},
    {"The password never reaches the server. It is proven directly between the two machines "
     "during the encrypted handshake.",
     "הסיסמה לעולם אינה מגיעה לשרת. היא מאומתת ישירות בין שני המחשבים במהלך לחיצת היד "
     "המוצפנת.",
     "Пароль никогда не попадает на сервер. Он проверяется напрямую между двумя компьютерами "
     "во время зашифрованного рукопожатия.",
     "لا تصل كلمة المرور إلى الخادم أبدًا، بل يتم إثباتها مباشرةً بين الجهازين أثناء "
     "المصافحة المشفّرة."},
    {"Remote desk", "עמדה מרוחקת", "Удалённый компьютер", "الجهاز البعيد"},
    {"Enter the ID of the machine you want to work on:",
     "הזינו את המזהה של המחשב שעליו תרצו לעבוד:",
     "Введите ID компьютера, на котором хотите работать:",
     "أدخل معرّف الجهاز الذي تريد العمل عليه:"},
    {"Password:", "סיסמה:", "Пароль:", "كلمة المرور:"},
    {"the password shown on that machine", "הסיסמה המוצגת במחשב ההוא",
     "пароль, показанный на том компьютере", "كلمة المرور المعروضة على ذلك الجهاز"},
    {"Active sessions", "חיבורים פעילים", "Активные сеансы", "الجلسات النشطة"},
    {"No one is connected right now.", "אף אחד לא מחובר כרגע.", "Сейчас никто не подключён.",
     "لا أحد متصل الآن."},
    {"Rendezvous server", "שרת המפגש", "Сервер рандеву", "خادم الالتقاء"},
    {"Server certificate", "תעודת השרת", "Сертификат сервера", "شهادة الخادم"},
    {"Forget", "שכח", "Забыть", "انسَ"},
    {"not pinned yet", "עדיין לא ננעצה", "ещё не закреплён", "لم تُثبَّت بعد"},
    {"Forget this server's certificate? The next connection will trust whatever certificate the "
     "server presents.",
     "לשכוח את תעודת השרת? החיבור הבא יסמוך על כל תעודה שהשרת יציג.",
     "Забыть сертификат этого сервера? Следующее подключение доверится любому сертификату, "
     "который предъявит сервер.",
     "هل تريد نسيان شهادة هذا الخادم؟ سيثق الاتصال التالي بأي شهادة يقدّمها الخادم."},
    {"Save and reconnect", "שמור והתחבר מחדש", "Сохранить и переподключиться",
     "حفظ وإعادة الاتصال"},
    {"What a connected user may do on this machine", "מה מותר למשתמש מחובר לעשות במחשב זה",
     "Что может делать подключённый пользователь на этом компьютере",
     "ما يُسمح للمستخدم المتصل بفعله على هذا الجهاز"},
    {"Allow control of my mouse and keyboard", "אפשר שליטה בעכבר ובמקלדת שלי",
     "Разрешить управление моей мышью и клавиатурой", "السماح بالتحكم في الفأرة ولوحة المفاتيح"},
    {"Allow changing my screen resolution", "אפשר לשנות את רזולוציית המסך שלי",
     "Разрешить менять разрешение моего экрана", "السماح بتغيير دقة شاشتي"},
    {"Share the clipboard", "שתף את לוח ההעתקה", "Общий буфер обмена", "مشاركة الحافظة"},
    {"Allow file transfers", "אפשר העברת קבצים", "Разрешить передачу файлов",
     "السماح بنقل الملفات"},
    {"A file sent to you needs your approval. Anything inside a folder you have shared can be "
     "copied without asking - that is what sharing a folder means.",
     "קובץ שנשלח אליך דורש את אישורך. כל מה שנמצא בתיקייה ששיתפת ניתן להעתקה בלי לשאול - "
     "זו המשמעות של שיתוף תיקייה.",
     "Файл, отправленный вам, требует вашего согласия. Всё, что лежит в папке, к которой вы "
     "открыли доступ, можно скопировать без запроса - именно это и означает общий доступ к "
     "папке.",
     "أي ملف يُرسَل إليك يحتاج إلى موافقتك. أما ما في داخل مجلد شاركته فيمكن نسخه دون "
     "سؤال - فهذا هو معنى مشاركة المجلد."},
    {"Share my webcam", "שתף את מצלמת הרשת שלי", "Показывать мою веб-камеру",
     "مشاركة كاميرا الويب"},
    {"Share my microphone", "שתף את המיקרופון שלי", "Передавать звук моего микрофона",
     "مشاركة الميكروفون"},
    {"Unattended access", "גישה ללא השגחה", "Доступ без присмотра", "الوصول دون حضور"},
    {"Accept connections without asking me. Needs a password of at least 14 characters, "
     "two-factor, and a device paired earlier.",
     "קבל חיבורים בלי לשאול אותי. נדרשים סיסמה של 14 תווים לפחות, אימות דו-שלבי ומכשיר "
     "שצומד קודם לכן.",
     "Принимать подключения без моего подтверждения. Нужны пароль не короче 14 символов, "
     "двухфакторная проверка и ранее сопряжённое устройство.",
     "قبول الاتصالات دون سؤالي. يتطلب ذلك كلمة مرور من 14 حرفًا على الأقل، والمصادقة "
     "الثنائية، وجهازًا تم إقرانه من قبل."},
    {"Shared folders...", "תיקיות משותפות...", "Общие папки...", "المجلدات المشتركة..."},
    {"Unattended password:", "סיסמה לגישה ללא השגחה:", "Пароль доступа без присмотра:",
     "كلمة مرور الوصول دون حضور:"},
    {"Background / unattended host", "רקע / מארח ללא השגחה", "Фоновый режим / хост без присмотра",
     "العمل في الخلفية / مضيف دون حضور"},
    {"Start when I sign in", "הפעל כשאני נכנס לחשבון", "Запускать при входе в систему",
     "التشغيل عند تسجيل دخولي"},
    {"Starts minimized to the tray when you sign in. It does not run before anyone signs in.",
     "נפתח ממוזער במגש המערכת כשנכנסים לחשבון. אינו פועל לפני שמישהו נכנס.",
     "Запускается свёрнутым в системный трей при входе в систему. До входа пользователя не "
     "работает.",
     "يبدأ مصغّرًا في علبة النظام عند تسجيل دخولك، ولا يعمل قبل أن يسجّل أحد الدخول."},
    {"Lock screen: the screen locker and the login screen keep the keyboard and the picture to "
     "themselves, and ordinary programs may not see or type into them. A small helper service, "
     "running as the system account, lets Quelvar show that screen and sign you in from the "
     "remote end. Installing or removing it asks for administrator approval.",
     "מסך נעילה: נועל המסך ומסך הכניסה שומרים את המקלדת ואת התמונה לעצמם, ותוכנות רגילות "
     "אינן רשאיות לראות אותם או להקליד אליהם. שירות עזר קטן, הפועל תחת חשבון המערכת, מאפשר "
     "ל-Quelvar להציג את המסך הזה ולהכניס אותך לחשבון מהצד המרוחק. התקנתו או הסרתו דורשות "
     "אישור של מנהל מערכת.",
     "Экран блокировки: блокировщик экрана и экран входа оставляют клавиатуру и изображение "
     "себе, и обычные программы не могут их видеть и не могут в них печатать. Небольшая "
     "вспомогательная служба, работающая от имени системной учётной записи, позволяет Quelvar "
     "показывать этот экран и выполнять вход с удалённой стороны. Установка и удаление службы "
     "требуют подтверждения администратора.",
     "شاشة القفل: يحتفظ قفل الشاشة وشاشة تسجيل الدخول بلوحة المفاتيح والصورة لأنفسهما، ولا "
     "يُسمح للبرامج العادية برؤيتهما أو الكتابة فيهما. تتيح خدمة مساعدة صغيرة تعمل بحساب "
     "النظام لـ Quelvar عرض تلك الشاشة وتسجيل دخولك من الطرف البعيد. يتطلب تثبيتها أو إزالتها "
     "موافقة المسؤول."},
    {"Capture defaults", "ברירות מחדל ללכידה", "Параметры захвата по умолчанию",
     "إعدادات الالتقاط الافتراضية"},
    {"Copied", "הועתק", "Скопировано", "تم النسخ"},
    {"The lock screen can be shown and unlocked from a remote session.",
     "ניתן להציג את מסך הנעילה ולשחרר אותו מהפעלה מרוחקת.",
     "Экран блокировки можно показать и разблокировать из удалённого сеанса.",
     "يمكن عرض شاشة القفل وإلغاء قفلها من جلسة بعيدة."},
    {"The helper is installed but not running.", "שירות העזר מותקן אך אינו פועל.",
     "Вспомогательная служба установлена, но не запущена.", "الخدمة المساعدة مثبّتة لكنها لا تعمل."},
    {"The lock screen cannot be shown or unlocked from a remote session.",
     "לא ניתן להציג את מסך הנעילה או לשחרר אותו מהפעלה מרוחקת.",
     "Экран блокировки нельзя показать или разблокировать из удалённого сеанса.",
     "لا يمكن عرض شاشة القفل أو إلغاء قفلها من جلسة بعيدة."},
    {"Not available on this system yet.", "עדיין לא זמין במערכת זו.",
     "Пока недоступно в этой системе.", "غير متاح على هذا النظام بعد."},
    {"Remove helper", "הסר את שירות העזר", "Удалить службу", "إزالة الخدمة المساعدة"},
    {"Install helper", "התקן את שירות העזר", "Установить службу", "تثبيت الخدمة المساعدة"},
    {"Lock screen helper", "שירות העזר למסך הנעילה", "Служба экрана блокировки",
     "مساعد شاشة القفل"},
    {"Remove the helper? A locked machine will no longer be visible or unlockable from a remote "
     "session.",
     "להסיר את שירות העזר? לא יהיה עוד אפשר לראות מחשב נעול או לשחרר את נעילתו מהפעלה "
     "מרוחקת.",
     "Удалить вспомогательную службу? Заблокированный компьютер больше нельзя будет увидеть "
     "или разблокировать из удалённого сеанса.",
     "هل تريد إزالة الخدمة المساعدة؟ لن يعود الجهاز المقفل مرئيًا ولا قابلًا لإلغاء القفل من "
     "جلسة بعيدة."},
    {"The system did not report the change. If the administrator prompt was refused, nothing "
     "was altered.",
     "המערכת לא דיווחה על השינוי. אם בקשת מנהל המערכת נדחתה, שום דבר לא שונה.",
     "Система не сообщила об изменении. Если запрос администратора был отклонён, ничего не "
     "изменилось.",
     "لم يُبلغ النظام عن التغيير. إذا رُفض طلب المسؤول فلم يتغيّر شيء."},
    {"Send file...", "שלח קובץ...", "Отправить файл...", "إرسال ملف..."},
    {"Disconnect", "נתק", "Отключиться", "قطع الاتصال"},
    // Viewer window
    {"Fit", "התאם", "Вписать", "ملاءمة"},
    {"Fit to window", "התאם לחלון", "Вписать в окно", "ملاءمة للنافذة"},
    {"Control", "שליטה", "Управление", "التحكم"},
    {"Full screen", "מסך מלא", "Во весь экран", "ملء الشاشة"},
    {"Screen:", "מסך:", "Экран:", "الشاشة:"},
    {"Resolution", "רזולוציה", "Разрешение", "الدقة"},
    {"Match my screen", "התאם למסך שלי", "Подогнать под мой экран", "مطابقة شاشتي"},
    {"Restore the original resolution", "שחזר את הרזולוציה המקורית", "Вернуть исходное разрешение",
     "استعادة الدقة الأصلية"},
    {"Remote resolution is now %1x%2", "הרזולוציה המרוחקת היא כעת %1x%2",
     "Разрешение удалённого экрана теперь %1x%2", "الدقة البعيدة الآن %1x%2"},
    {"Resolution change failed", "שינוי הרזולוציה נכשל", "Не удалось изменить разрешение",
     "فشل تغيير الدقة"},
    {"The remote machine does not allow changing its screen resolution.",
     "המחשב המרוחק אינו מאפשר לשנות את רזולוציית המסך שלו.",
     "Удалённый компьютер не разрешает менять разрешение своего экрана.",
     "لا يسمح الجهاز البعيد بتغيير دقة شاشته."},
    {"Restore the remote resolution?", "לשחזר את הרזולוציה המרוחקת?",
     "Вернуть разрешение удалённого экрана?", "هل تريد استعادة الدقة البعيدة؟"},
    {"This session changed the remote screen resolution.",
     "הפעלה זו שינתה את רזולוציית המסך המרוחק.", "Этот сеанс изменил разрешение удалённого экрана.",
     "غيّرت هذه الجلسة دقة الشاشة البعيدة."},
    {"Restore it before disconnecting?", "לשחזר אותה לפני הניתוק?",
     "Вернуть его перед отключением?", "هل تريد استعادتها قبل قطع الاتصال؟"},
    {"Quality", "איכות", "Качество", "الجودة"},
    {"Camera", "מצלמה", "Камера", "الكاميرا"},
    {"Files Transfer", "העברת קבצים", "Передача файлов", "نقل الملفات"},
    {"Browse both machines and copy files in either direction",
     "עיון בשני המחשבים והעתקת קבצים לשני הכיוונים",
     "Просмотр обоих компьютеров и копирование файлов в любую сторону",
     "تصفّح الجهازين ونسخ الملفات في أي اتجاه"},
    {"Mic", "מיקרופון", "Микрофон", "الميكروفون"},
    {"Whiteboard", "לוח ציור", "Доска", "السبورة"},
    {"Security", "אבטחה", "Безопасность", "الأمان"},
    {"Draw:", "ציור:", "Рисование:", "الرسم:"},
    {"Pen", "עט", "Перо", "قلم"},
    {"Highlighter", "מרקר", "Маркер", "قلم تمييز"},
    {"Arrow", "חץ", "Стрелка", "سهم"},
    {"Line", "קו", "Линия", "خط"},
    {"Rectangle", "מלבן", "Прямоугольник", "مستطيل"},
    {"Ellipse", "אליפסה", "Эллипс", "شكل بيضاوي"},
    {"Text", "טקסט", "Текст", "نص"},
    {"Colour", "צבע", "Цвет", "اللون"},
    {"Thickness", "עובי", "Толщина", "السُّمك"},
    {"Undo", "בטל", "Отменить", "تراجع"},
    {"Clear", "נקה", "Очистить", "مسح"},
    // Unattended access paused (the guard logs the same in English)
    {"Unattended access from %1 is paused for %2 min after %3 failed attempts (wrong password "
     "or code).",
     "הגישה ללא השגחה מ-%1 מושהית ל-%2 דקות אחרי %3 ניסיונות כושלים (סיסמה או קוד שגויים).",
     "Доступ без присмотра с %1 приостановлен на %2 мин. после неудачных попыток: %3 (неверный "
     "пароль или код).",
     "الوصول غير المراقَب من %1 متوقف مؤقتًا لمدة %2 دقيقة بعد %3 محاولات فاشلة (كلمة مرور أو "
     "رمز خاطئ)."},
    {"Unattended access is paused for everyone for %1 min after %2 failed attempts from several "
     "callers (wrong password or code).",
     "הגישה ללא השגחה מושהית לכולם ל-%1 דקות אחרי %2 ניסיונות כושלים מכמה מתקשרים (סיסמה או "
     "קוד שגויים).",
     "Доступ без присмотра приостановлен для всех на %1 мин. после неудачных попыток от разных "
     "абонентов: %2 (неверный пароль или код).",
     "الوصول غير المراقَب متوقف مؤقتًا للجميع لمدة %1 دقيقة بعد %2 محاولات فاشلة من عدة متصلين "
     "(كلمة مرور أو رمز خاطئ)."},
    // Consent dialogs
    {"Incoming connection request", "בקשת חיבור נכנסת", "Входящий запрос на подключение",
     "طلب اتصال وارد"},
    {"Let them watch only - do not allow mouse and keyboard",
     "צפייה בלבד - בלי שליטה בעכבר ובמקלדת",
     "Только просмотр - не давать управлять мышью и клавиатурой",
     "المشاهدة فقط - دون السماح بالفأرة ولوحة المفاتيح"},
    {"Accept", "קבל", "Принять", "قبول"},
    {"Reject", "דחה", "Отклонить", "رفض"},
    {"Incoming file", "קובץ נכנס", "Входящий файл", "ملف وارد"},
    {"The remote side wants to send you a file", "הצד המרוחק רוצה לשלוח לך קובץ",
     "Удалённая сторона хочет отправить вам файл", "الطرف البعيد يريد أن يرسل إليك ملفًا"},
    {"Only accept files from someone you trust.", "קבלו קבצים רק ממי שאתם סומכים עליו.",
     "Принимайте файлы только от тех, кому доверяете.", "لا تقبل الملفات إلا ممن تثق به."},
    {"Decline", "סרב", "Отказаться", "رفض الملف"},
    // Shared folders dialog
    {"Add folder...", "הוסף תיקייה...", "Добавить папку...", "إضافة مجلد..."},
    {"Full explorer - expose the ENTIRE machine", "סייר מלא - חשיפת המחשב כולו",
     "Полный проводник - открыть ВЕСЬ компьютер", "مستكشف كامل - كشف الجهاز بأكمله"},
    {"Full explorer", "סייר מלא", "Полный проводник", "مستكشف كامل"},
    // About dialog and shared dialog buttons
    {"About", "אודות", "О программе", "حول"},
    {"Version", "גרסה", "Версия", "الإصدار"},
    {"Check for updates", "בדוק אם יש עדכונים", "Проверить обновления", "التحقق من التحديثات"},
    {"Download and install", "הורד והתקן", "Скачать и установить", "تنزيل وتثبيت"},
    {"Security and encryption", "אבטחה והצפנה", "Безопасность и шифрование", "الأمان والتشفير"},
    {"Close", "סגור", "Закрыть", "إغلاق"},
    {"Checking...", "בודק...", "Проверка...", "جارٍ التحقق..."},
    {"You are running the latest version.", "מותקנת אצלך הגרסה העדכנית ביותר.",
     "У вас последняя версия.", "أنت تستخدم أحدث إصدار."},
    {"%1 is available (you have %2).", "%1 זמינה (אצלך מותקנת %2).", "Доступна версия %1 (у вас %2).",
     "الإصدار %1 متاح (لديك %2)."},
    {"Install it with your system's package manager.",
     "התקינו אותה בעזרת מנהל החבילות של המערכת.",
     "Установите её менеджером пакетов вашей системы.", "ثبّته باستخدام مدير الحزم في نظامك."},
    {"Quelvar %1 is available", "Quelvar %1 זמינה", "Доступна Quelvar %1", "يتوفر Quelvar %1"},
    {"Build %1", "בנייה %1", "Сборка %1", "البناء %1"},
    {"Libraries and licences", "ספריות ורישיונות", "Библиотеки и лицензии", "المكتبات والتراخيص"},
    {"Release page", "דף הגרסה", "Страница выпуска", "صفحة الإصدار"},
    // Update check
    {"The update information was not readable.", "לא ניתן היה לקרוא את מידע העדכון.",
     "Не удалось прочитать сведения об обновлении.", "تعذّرت قراءة معلومات التحديث."},
    {"The update information was incomplete.", "מידע העדכון היה חלקי.",
     "Сведения об обновлении неполны.", "معلومات التحديث ناقصة."},
    {"This update is not signed by the publisher, so it was not trusted. Check %1 yourself "
     "instead.",
     "העדכון אינו חתום בידי המפרסם, ולכן לא נסמך עליו. בדקו את %1 בעצמכם במקום זאת.",
     "Обновление не подписано издателем, поэтому ему не доверяют. Проверьте %1 "
     "самостоятельно.",
     "هذا التحديث غير موقَّع من الناشر، لذا لم يُوثق به. تحقّق من %1 بنفسك بدلًا من ذلك."},
    {"The update information failed its signature check and was ignored. This can mean the "
     "download site has been tampered with.",
     "מידע העדכון נכשל בבדיקת החתימה ונדחה. ייתכן שאתר ההורדות שונה בידי גורם זר.",
     "Сведения об обновлении не прошли проверку подписи и были отброшены. Возможно, сайт "
     "загрузки был подделан.",
     "فشلت معلومات التحديث في التحقق من التوقيع وتم تجاهلها. قد يعني هذا أن موقع التنزيل "
     "تعرّض للعبث."},
    {"The update information carries no date and was not trusted.",
     "מידע העדכון אינו נושא תאריך ולכן לא נסמך עליו.",
     "Сведения об обновлении не содержат даты, поэтому им не доверяют.",
     "لا تحمل معلومات التحديث تاريخًا، لذا لم يُوثق بها."},
    {"The update information carries an unreadable date and was not trusted.",
     "מידע העדכון נושא תאריך בלתי קריא ולכן לא נסמך עליו.",
     "Сведения об обновлении содержат нечитаемую дату, поэтому им не доверяют.",
     "تحمل معلومات التحديث تاريخًا غير مقروء، لذا لم يُوثق بها."},
    {"The update information on the site is %1 days old, so it is not the current release. "
     "Check %2 yourself rather than trusting this.",
     "מידע העדכון באתר הוא בן %1 ימים, ולכן אינו הגרסה העדכנית. בדקו את %2 בעצמכם במקום "
     "לסמוך עליו.",
     "Сведениям об обновлении на сайте %1 дн., значит, это не текущий выпуск. Проверьте %2 "
     "самостоятельно, не доверяя им.",
     "عمر معلومات التحديث على الموقع %1 يومًا، لذا فهي ليست الإصدار الحالي. تحقّق من %2 "
     "بنفسك بدلًا من الوثوق بها."},
    {"The update information is dated in the future and was not trusted.",
     "מידע העדכון מתוארך לעתיד ולכן לא נסמך עליו.",
     "Сведения об обновлении датированы будущим, поэтому им не доверяют.",
     "معلومات التحديث مؤرَّخة بتاريخ في المستقبل، لذا لم يُوثق بها."},
    {"The update information is older than what this computer has already seen, so it was not "
     "trusted.",
     "מידע העדכון ישן ממה שהמחשב הזה כבר ראה, ולכן לא נסמך עליו.",
     "Сведения об обновлении старше тех, что этот компьютер уже видел, поэтому им не "
     "доверяют.",
     "معلومات التحديث أقدم مما رآه هذا الجهاز من قبل، لذا لم يُوثق بها."},
    {"Could not reach %1. Check your internet connection.",
     "לא ניתן להגיע אל %1. בדקו את החיבור לאינטרנט.",
     "Не удалось связаться с %1. Проверьте подключение к интернету.",
     "تعذّر الوصول إلى %1. تحقّق من اتصالك بالإنترنت."},
    {"The server answered %1.", "השרת השיב %1.", "Сервер ответил %1.", "أجاب الخادم بالرمز %1."},
    {"The update information was too large and was ignored.", "מידע העדכון היה גדול מדי ונדחה.",
     "Сведения об обновлении оказались слишком большими и были отброшены.",
     "كانت معلومات التحديث أكبر من اللازم وتم تجاهلها."},
    {"The update information is not published yet.", "מידע העדכון עדיין לא פורסם.",
     "Сведения об обновлении ещё не опубликованы.", "لم تُنشر معلومات التحديث بعد."},
    {"The update check failed unexpectedly.", "בדיקת העדכונים נכשלה באופן בלתי צפוי.",
     "Проверка обновлений неожиданно завершилась ошибкой.",
     "فشل التحقق من التحديثات بشكل غير متوقع."},
    // Documentation windows
    {"User guide", "מדריך למשתמש", "Руководство пользователя", "دليل المستخدم"},
    {"System documentation", "תיעוד המערכת", "Техническая документация", "توثيق النظام"},
    {"Back", "חזרה", "Назад", "رجوع"},
    // Allowed IDs dialog and shared buttons
    {"Allowed IDs", "מזהים מורשים", "Разрешённые ID", "المعرّفات المسموح بها"},
    {"Add", "הוסף", "Добавить", "إضافة"},
    {"Remove", "הסר", "Удалить", "إزالة"},
    {"Cancel", "ביטול", "Отмена", "إلغاء"},
    {"Save", "שמור", "Сохранить", "حفظ"},
    // File transfer window
    {"File transfer", "העברת קבצים", "Передача файлов", "نقل الملفات"},
    {"Remote machine", "המחשב המרוחק", "Удалённый компьютер", "الجهاز البعيد"},
    {"This machine", "מחשב זה", "Этот компьютер", "هذا الجهاز"},
    {"Transfers", "העברות", "Передачи", "عمليات النقل"},
    {"No transfers yet.", "עדיין אין העברות.", "Передач пока нет.", "لا توجد عمليات نقل بعد."},
    {"Copy the selected file to this machine", "העתק את הקובץ הנבחר למחשב זה",
     "Скопировать выбранный файл на этот компьютер", "نسخ الملف المحدد إلى هذا الجهاز"},
    {"Copy the selected file to the remote machine", "העתק את הקובץ הנבחר למחשב המרוחק",
     "Скопировать выбранный файл на удалённый компьютер", "نسخ الملف المحدد إلى الجهاز البعيد"},
    {"Shared folders", "תיקיות משותפות", "Общие папки", "المجلدات المشتركة"},
    {"Done", "סיום", "Готово", "تم"},
};

// The column of each language in ROWS, in the order of LANGUAGES.
constexpr const char* Row::*COLUMNS[] = {&Row::en, &Row::he, &Row::ru, &Row::ar};
static_assert(std::size(COLUMNS) == std::size(LANGUAGES));

// Index into LANGUAGES; only set_language writes it, but windows on the GUI
// thread and sessions elsewhere may read it.
std::atomic<int> current_index{0};

const Language* find_language(std::string_view code) {
  for (const Language& language : LANGUAGES)
    if (code == language.code) return &language;
  return nullptr;
}

const std::unordered_map<std::string_view, const Row*>& row_index() {
  static const std::unordered_map<std::string_view, const Row*> index = [] {
    std::unordered_map<std::string_view, const Row*> map;
    for (const Row& row : ROWS) map.emplace(row.en, &row);
    return map;
  }();
  return index;
}

}  // namespace

std::span<const Language> languages() { return LANGUAGES; }
std::span<const Row> rows() { return ROWS; }

std::string set_language(std::string_view code) {
  const Language* language = find_language(code);
  current_index = language ? static_cast<int>(language - LANGUAGES) : 0;
  return current();
}

std::string current() { return LANGUAGES[current_index.load()].code; }

bool is_rtl(std::optional<std::string_view> code) {
  const Language* language = code ? find_language(*code) : &LANGUAGES[current_index.load()];
  return language && language->rtl;
}

QString language_name(std::string_view code) {
  const Language* language = find_language(code);
  return language ? QString::fromUtf8(language->name)
                  : QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size()));
}

void apply_direction(QGuiApplication* app, std::optional<std::string_view> code) {
  // Set on the application rather than on single widgets, so that every
  // layout, open or built later, follows it.
  if (app) app->setLayoutDirection(is_rtl(code) ? Qt::RightToLeft : Qt::LeftToRight);
}

QString tr_text(std::string_view english) {
  const int index = current_index.load();
  if (index != 0) {
    auto it = row_index().find(english);
    if (it != row_index().end()) {
      return QString::fromUtf8(it->second->*COLUMNS[index]);
    }
  }
  return QString::fromUtf8(english.data(), static_cast<qsizetype>(english.size()));
}

}  // namespace qvr::i18n
