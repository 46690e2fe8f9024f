/*
 * Reads each named file whole and passes its bytes to a callable whose result is ignored, so a bad
 * input shows only when the callable ends the process.
 */
#pragma once

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Without libFuzzer, a target is a runner that replays every file of the given files and
/// folders, for the regression suite.
template <typename RunOne> int replayCorpus(int argc, char *argv[], RunOne runOne)
{
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        QStringList files;
        const QString path = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(path).isDir()) {
            // Without the Subdirectories flag, the files of nested folders are not replayed.
            QDirIterator it(path, QDir::Files);
            while (it.hasNext())
                files << it.next();
        } else {
            files << path;
        }
        // QDirIterator promises no order; sorting makes runs repeatable.
        files.sort();
        for (const QString &file : files) {
            QFile input(file);
            if (!input.open(QIODevice::ReadOnly))
                return 2;
            const QByteArray bytes = input.readAll();
            runOne(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                   static_cast<std::size_t>(bytes.size()));
            ++inputs;
        }
    }
    std::printf("%d passed, 0 failed\n", inputs);
    // An empty corpus must not pass as a success.
    return inputs > 0 ? 0 : 1;
}
