#include "framework/Report.h"

bool writeReport(std::ostream& out, const TestResult& result, const char* unit)
{
    out << result.name << std::endl;
    out << "frame count: " << result.frameCount << std::endl;
    out << "draw count PerFrame: " << result.drawsPerFrame << std::endl;
    out << "used time: " << static_cast<double>(result.usedTime) << " seconds" << std::endl;
    out << "score: " << static_cast<double>(result.score) << unit << std::endl;
    return out.good();
}

bool outputWritten(std::ostream& out)
{
    return out.flush().good();
}
