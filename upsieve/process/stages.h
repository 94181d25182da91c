// The steps of a check from the status screen to the closing banner, called in this order by
// the run sequence. Each processing stage names its step in the activity field, marks its
// stage cell, runs its commands with the BBS's vectors exchanged, tests what it tests and
// moves the progress line on. A failed test ends the run in a failure outcome, so a stage
// either returns or stops the program. The screens only draw; what is run, tested and ended
// around them is decided here.
#pragma once

#include <string>
#include <string_view>

#include "upsieve/state/state.h"

namespace upsieve {

// Why the step `step` (its program's name) failed, from the statuses its command left: not
// started, broken off, over its time bound, not runnable, ended by a signal or its exit code.
std::string WhyStepFailed(const dos::System& sys, std::string_view step);

// Starts the report (its first line; not tested), then draws the status display; returns
// with yellow on light grey in force and the cursor at (64,13). When nothing was uploaded the
// run ends through ReportNoFile instead, with the display drawn whole.
void ShowStatusScreen(Run& run);

// The upload must still be the file recorded when it was found (or by the last edit of it):
// when another file is at its name, or it was written, moved or is gone, the check ends as
// held (ReportHeld) with what changed, and nothing is published under a verdict on other
// bytes. `with_digest` reads its bytes again and compares their SHA-256 as well.
void CheckUploadIdentity(Run& run, bool with_digest = false);

// Zip uploads: restarts the report, tests the archive into it (a failure is ReportCorrupted)
// and extracts it into the work directory (a failure is ReportBadFormat).
void TestArchive(Run& run);
// Other uploads: copies the upload into the work directory (a failure is ReportBadFormat).
void CopyUpload(Run& run);
// Every upload: scans the work directory into the report. A scan that could not start, found
// a virus or could not read everything is ReportVirus.
void ScanUpload(Run& run);
// Zip uploads, unless CommentFile is "NONE": the comment file becomes the zip comment.
void AddZipComment(Run& run);
// Zip uploads, unless BadFileList is "NONE": the listed members are deleted. None to delete is
// no failure; a deletion that failed is ReportBadFormat.
void RemoveBadFiles(Run& run);
// Zip uploads, unless InsertFile is "NONE": the insert file is added to the archive.
void AddInsertFile(Run& run);
// Unless SysopMailbox is "NONE": the report is mailed to the sysop. A report this check could
// not begin is not mailed; a mail that could not be sent is told on standard error (and in the
// record and the log).
void MailReport(Run& run);
// The work directory is removed by TREEAX, and the answer file after it; a work directory
// still there is told on standard error (and in the record and the log). Pauses 500 ms on
// the 99 per cent line.
void DeleteTempFiles(Run& run);
// " Returning to BBS..." for 30 ms, then a black screen with the cursor at (1,1).
void ReturnToBbs(Run& run);
// The closing banner for ten seconds, whatever is typed meanwhile; then, the upload still the
// file recorded, the program stops with exit code 0. A break during the banner cuts it short
// and keeps that code.
[[noreturn]] void ShowClosingBanner(Run& run);

}  // namespace upsieve
