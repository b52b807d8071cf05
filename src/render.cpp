// The rendering of a run: the composite of a detected frame with its captions and marks, the
// frames of both videos, and the summary picture.
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "main.h"
#include "run_private.h"

namespace {

// The conversion of the recording's 8-bit picture into colour: the demosaicing of its Bayer
// order, or the grey picture in three channels for a monochrome one.
int colourConversionOf(SerMosaic mosaic) {
    switch (mosaic) {
        case SerMosaic::mono:
            return cv::COLOR_GRAY2BGR;
        case SerMosaic::grbg:
            return cv::COLOR_BayerGRBG2BGR;
        case SerMosaic::gbrg:
            return cv::COLOR_BayerGBRG2BGR;
        case SerMosaic::bggr:
            return cv::COLOR_BayerBGGR2BGR;
        default:
            return cv::COLOR_BayerRGGB2BGR;
    }
}

// The conversion reads the frame buffer and writes a new 8-bit picture, so the buffer itself is
// never changed and needs no copy of its own.
void toColour(unsigned short* samples, const Recording& rec, double scale) {
    const cv::Mat view(rec.height, rec.width, CV_16UC1, samples);
    cv::Mat mosaic;
    view.convertTo(mosaic, CV_8U, scale, 0);
    cv::cvtColor(mosaic, rec.color, colourConversionOf(rec.mosaic));
}

void drawMarks(cv::Mat& half, const Measurements& m) {
    const int lineType = 10;
    auto point = [](double x, double y) {
        return cv::Point(static_cast<int>(x), static_cast<int>(y));
    };
    cv::rectangle(half, point(m.ax - 1, m.ay - 1), point(m.ax + 1, m.ay + 1), cv::Scalar(0, 0, 255),
                  2, lineType, 0);
    cv::rectangle(half, point(m.ax - m.sx, m.ay - m.sy), point(m.ax + m.sx, m.ay + m.sy),
                  cv::Scalar(255, 0, 0), 2, lineType, 0);
    cv::rectangle(half, cv::Point(m.x0, m.y0), cv::Point(m.x1, m.y1), cv::Scalar(0, 255, 0), 2,
                  lineType, 0);
}

// Draws the caption now in str.
void drawCaption(cv::Mat& picture, int x, int y) {
    cv::putText(picture, str, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
}

}  // namespace

cv::Mat composeDetection(Recording& rec, int k, const Measurements& m, const CalendarTime& t) {
    const int W = rec.width, H = rec.height;
    const double scale = static_cast<double>(rec.gain) * 0.0625;
    const double rate = m.rate;

    cv::Mat composite(H, 2 * W, CV_8UC3);
    cv::Mat left = composite(cv::Rect(0, 0, rec.color.cols, rec.color.rows));
    cv::Mat right = composite(cv::Rect(W, 0, rec.color.cols, rec.color.rows));

    toColour(NewImage, rec, scale);
    rec.color.copyTo(right);
    drawMarks(right, m);

    toColour(DffImage, rec, scale);
    snprintf(str, sizeof str, "%4.4d %4.4d %4.4d:%2.4f%%", fc, mc, k, rate);
    drawCaption(rec.color, 20, 50);
    snprintf(str, sizeof str, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%06dUTC", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.microsecond);
    drawCaption(rec.color, 20, 100);
    snprintf(str, sizeof str, "ax:%04.0lf ay:%04.0lf sx:%04.0lf sy:%04.0lf", m.ax, m.ay, m.sx,
             m.sy);
    drawCaption(rec.color, 20, H - 20);
    rec.color.copyTo(left);
    return composite;
}

void writeDetectionVideos(cv::Mat& composite) {
    writer.write(composite);
    cv::resize(composite, composite, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
    writer2.write(composite);
}

bool writeSummaryPicture(const char* path) {
    cv::Mat stacked(frameHeight, frameWidth, CV_16UC1, StkImage);
    cv::Mat picture;
    stacked.convertTo(picture, CV_8U, 0.125, 0);
    snprintf(str, sizeof str, "%d meteors detected", mc);
    cv::putText(picture, str, cv::Point(20, 50), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
    bool written = false;
    try {
        written = cv::imwrite(path, picture);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) fprintf(stderr, "%s: cannot be written\n", path);
    return written;
}
