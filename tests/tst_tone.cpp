// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/QtWindowServices.h"
#include "platform/linux/AlsaTone.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <alsa/asoundlib.h>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// The beep's tone through ALSA, measured in what ALSA's file plugin writes.
class TestTone : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before every test function and again for every data row, so each run
    // starts with an empty folder of its own.
    void init();
    void toneIsWritten();
    void noDevice_data();
    void noDevice();

private:
    void useAlsaConfiguration(const QByteArray &text);

    // Replacing the pointer in init() deletes the previous folder together with the configuration,
    // WAV and capture files in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// Data that isn't a RIFF/WAVE file leaves the defaults, so a rate of 0 or an empty sample list
// means that nothing usable was read.
struct Wave
{
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<int> samples; // the first channel
};

// Reads an unsigned little-endian number of up to four bytes, from the highest byte down: D0 07
// gives 0x07, then 0x07D0, which is 2000. The caller makes sure the bytes exist.
quint32 little(const QByteArray &data, qsizetype at, int bytes)
{
    quint32 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<quint8>(data[at + i]);
    return value;
}

// Reads a PCM WAV file: the fmt chunk and the data chunk.
Wave readWave(const QByteArray &data)
{
    Wave wave;
    if (data.size() < 12 || data.left(4) != "RIFF" || data.mid(8, 4) != "WAVE")
        return wave;
    qsizetype at = 12;
    while (at + 8 <= data.size()) {
        const QByteArray id = data.mid(at, 4);
        qsizetype size = little(data, at + 4, 4);
        const qsizetype body = at + 8;
        // The format has to come before the samples, because the data branch needs the channel
        // count and sample width set here.
        if (id == "fmt " && size >= 16) {
            wave.channels = static_cast<int>(little(data, body + 2, 2));
            wave.rate = static_cast<int>(little(data, body + 4, 4));
            wave.bits = static_cast<int>(little(data, body + 14, 2));
        } else if (id == "data" && wave.bits == 16 && wave.channels > 0) {
            // A header may claim more bytes than the file holds, so the size is cut to what is
            // there.
            size = std::min(size, data.size() - body);
            const int frameBytes = 2 * wave.channels;
            // Steps by whole frames and takes the first two bytes of each: with two channels,
            // offsets 0, 4, 8 and so on. An incomplete frame at the end is dropped.
            for (qsizetype frame = body; frame + frameBytes <= body + size; frame += frameBytes)
                wave.samples.push_back(static_cast<qint16>(little(data, frame, 2)));
        }
        // RIFF chunks are padded to an even length: a body of 5 bytes takes up 6.
        at = body + size + (size & 1);
    }
    return wave;
}

// Everything the call writes on the terminal's error stream.
template <typename Call>
QByteArray errorOutput(const QString &file, Call call)
{
    // Text buffered earlier must reach the real stream before the descriptor is switched, or it
    // would count as the call's output.
    fflush(stderr);
    // Switching the descriptor itself also catches what C libraries write, not just messages that
    // go through Qt.
    const int saved = ::dup(STDERR_FILENO);
    const int capture = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(capture, STDERR_FILENO);
    ::close(capture);
    call();
    // Flushed while the descriptor still points to the file, so that buffered output of the call
    // isn't lost to the terminal.
    fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile captured(file);
    if (!captured.open(QIODevice::ReadOnly))
        return "(the captured output could not be read)";
    return captured.readAll();
}

} // namespace

void TestTone::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestTone::useAlsaConfiguration(const QByteArray &text)
{
    const QString path = m_dir->filePath(QStringLiteral("asound.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // Only this file: none of the system's configuration, so no real device.
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(path));
    // ALSA keeps the configuration it read first; make it read this one.
    snd_config_update_free_global();
}

void TestTone::toneIsWritten()
{
    const QString wav = m_dir->filePath(QStringLiteral("tone.wav"));
    // The file plugin writes the samples to the WAV file and passes them to a null device, so no
    // sound hardware is needed.
    useAlsaConfiguration("pcm.!default {\n"
                         "    type file\n"
                         "    slave { pcm { type null } }\n"
                         "    file \""
                         + QFile::encodeName(wav)
                         + "\"\n"
                           "    format \"wav\"\n"
                           "}\n");
    QByteArray printed;
    bool played = false;
    printed = errorOutput(m_dir->filePath(QStringLiteral("stderr")), [&] { played = platform::playTone(2000, 500); });
    QVERIFY(played);
    QCOMPARE(printed, QByteArray());

    QFile file(wav);
    QVERIFY2(file.open(QIODevice::ReadOnly), "ALSA wrote no WAV file");
    const Wave wave = readWave(file.readAll());
    QVERIFY2(wave.rate > 0 && !wave.samples.empty(), "the WAV file holds no sound");

    // There is one sample per frame, so 24000 samples at 48000 Hz make 500 ms.
    const double total = 1000.0 * static_cast<double>(wave.samples.size()) / wave.rate;
    // From the first to the last sample that is not silence.
    const int threshold = 327; // 1 % of full scale
    // With nothing but silence, first runs to the end, last stays there too, and the sounding
    // length is 0.
    size_t first = 0;
    while (first < wave.samples.size() && std::abs(wave.samples[first]) < threshold)
        ++first;
    size_t last = wave.samples.size();
    while (last > first && std::abs(wave.samples[last - 1]) < threshold)
        --last;
    const double sounding = 1000.0 * static_cast<double>(last - first) / wave.rate;

    // Rising zero crossings, placed between samples by linear interpolation.
    std::vector<double> crossings;
    // For example, -100 at index 9 and 300 at index 10 cross at 9 + 100/400 = 9.25. Since a is
    // below zero and b isn't, the divisor is always positive.
    for (size_t i = 1; i < wave.samples.size(); ++i) {
        const int a = wave.samples[i - 1];
        const int b = wave.samples[i];
        if (a < 0 && b >= 0)
            crossings.push_back(static_cast<double>(i - 1) + static_cast<double>(-a) / (b - a));
    }
    QVERIFY2(crossings.size() > 2, "no tone in the WAV file");
    // The crossings enclose one period fewer than their number. At 48000 Hz, periods of 24 samples
    // give 2000 Hz.
    const double frequency =
        static_cast<double>(crossings.size() - 1) * wave.rate / (crossings.back() - crossings.front());
    const int peak = std::abs(*std::max_element(wave.samples.begin(), wave.samples.end(),
                                                [](int a, int b) { return std::abs(a) < std::abs(b); }));

    // Printed ahead of the checks, so the measured values are in the log even when one of them
    // fails.
    qInfo("tone: %d Hz rate, %d channel(s), %.2f Hz, %.2f ms in all, %.2f ms sounding, peak %d", wave.rate,
          wave.channels, frequency, total, sounding, peak);
    QVERIFY2(std::abs(frequency - 2000.0) <= 40.0, qPrintable(QStringLiteral("frequency %1 Hz").arg(frequency)));
    QVERIFY2(std::abs(total - 500.0) <= 10.0, qPrintable(QStringLiteral("length %1 ms").arg(total)));
    // Checked apart from the total, which would also be right for a short beep padded with
    // silence.
    QVERIFY2(std::abs(sounding - 500.0) <= 10.0, qPrintable(QStringLiteral("sounding %1 ms").arg(sounding)));
    QVERIFY2(peak > 3000, "the tone is too quiet to hear");
}

void TestTone::noDevice_data()
{
    QTest::addColumn<QByteArray>("configuration");
    QTest::newRow("no default device defined") << QByteArray("# nothing\n");
    QTest::newRow("sound card missing") << QByteArray("pcm.!default { type hw card 29 device 0 }\n");
    QTest::newRow("configuration unreadable") << QByteArray("pcm.!default { type \n");
}

void TestTone::noDevice()
{
    QFETCH(QByteArray, configuration);
    useAlsaConfiguration(configuration);
    // Starts as true, so the check below passes only if playTone really returned false.
    bool played = true;
    const QByteArray printed =
        errorOutput(m_dir->filePath(QStringLiteral("stderr")), [&] { played = platform::playTone(2000, 500); });
    QVERIFY(!played);
    QCOMPARE(printed, QByteArray());

    // The window services then ring the toolkit's bell, quietly as well.
    platform::QtWindowServices services(platform::playTone);
    // The broken configuration is still in force here. Only the silence on the error stream is
    // checked, not that a bell rings.
    QCOMPARE(errorOutput(m_dir->filePath(QStringLiteral("stderr")), [&] { services.Beep(2000, 500); }), QByteArray());
}

QTEST_MAIN(TestTone)
#include "tst_tone.moc"
