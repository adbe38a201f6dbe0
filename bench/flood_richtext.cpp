// The positive control of the client flood benchmark (bench/road_flood.sh): shows a text as rich text, the
// way a label that interpreted markup would, so the benchmark can prove that its screenshot check sees
// rendered markup. Writes "shown" to standard output once the window has been painted and stays until it is
// ended.
//   ringcast-flood-richtext <file holding the text>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ringcast-flood-richtext <file>\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    QLabel label;
    label.setWindowTitle(QStringLiteral("flood rich text control"));
    label.setTextFormat(Qt::RichText);
    label.setText(QString::fromLatin1(file.readAll()));
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label.resize(800, 600);
    label.show();
    // Painting happens in the event loop; half a second later the picture is surely on the display.
    QTimer::singleShot(500, [] {
        std::printf("shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
