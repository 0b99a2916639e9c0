#include "app/Unit1.h"

#include <QApplication>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // QApplication takes its own arguments (-platform, -style, ...) out of argv.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Wendlemoor"));

    Unit1::TForm1Options options;
    for (int i = 1; i < argc; ++i)
        options.Arguments.emplace_back(argv[i]);
    Unit1::TForm1 form(std::move(options));
    form.show();
    return app.exec();
}
