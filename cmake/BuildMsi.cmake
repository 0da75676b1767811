# Builds the Windows installer: wixl makes the package from packaging/merlox.wxs, and
# msibuild adds what wixl cannot write.
#   cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DVERSION=1.3.0 -DBUILD_DIR=... \
#         -DSOURCE_DIR=... -DOUTPUT=.../MERLOX-1.3.0-x64.msi -P BuildMsi.cmake
# The MSI tests build a second package with a higher version the same way.
foreach(variable WIXL MSIBUILD WXS VERSION BUILD_DIR SOURCE_DIR OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "BuildMsi.cmake: ${variable} is not set")
  endif()
endforeach()

# wixl reads each file's Source relative to the folder it runs in, and only warns about
# an attribute it does not know (and then leaves it out of the package): any warning
# fails the build, so that nothing written in the source is silently dropped.
file(RELATIVE_PATH source_from_build ${BUILD_DIR} ${SOURCE_DIR})
file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${WIXL} --arch x64 -D Version=${VERSION} -D BuildDir=. -D SourceDir=${source_from_build}
          -o ${OUTPUT} ${WXS}
  WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE failed ERROR_VARIABLE complaints)
if(failed OR NOT complaints STREQUAL "")
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "wixl failed on ${WXS}:\n${complaints}")
endif()

# What wixl cannot write, in the package's own SQL:
# - the example configuration is never overwritten and stays on uninstall
#   (NeverOverwrite 128, Permanent 16, on its 64-bit component's 256);
# - the service is started with STARTSERVICE=1, and by every upgrade (a component
#   condition);
# - merloxctl's folder is put first on the system PATH and removed from it on
#   uninstall (=-*: set on install, removed on uninstall, system-wide; ;[~] prepends).
#   Not appended ([~];): Wine's msiexec then removes the folder but not the ";" it
#   added before it, and every install and uninstall left one more ";" on the PATH.
#   Prepended, the folder and its ";" go together under Windows and Wine alike. Being
#   first shadows nothing: no program or DLL of Windows has the name of one in the
#   folder, which only administrators can change;
# - the registry keys made for the event source and for the remembered properties go
#   on uninstall (* with no value), not only their values;
# - %ProgramData%\MERLOX is open to SYSTEM and Administrators only, inheriting nothing:
#   the service, which runs as the system, refuses a configuration in a folder where
#   others may add files, and ProgramData lets every user add them. In SDDL (Windows
#   Installer 5), as the state directory's: account names would be those of the
#   system's language;
# - a rehearsal (SIMULATE) installs the simulated cards its service needs (a feature's
#   condition);
# - the public properties reach the installing service from a user interface.
set(queries
  "UPDATE `Component` SET `Attributes` = 400 WHERE `Component` = 'ExampleConfig'"
  "UPDATE `Component` SET `Condition` = 'STARTSERVICE=\"1\" OR WIX_UPGRADE_DETECTED' WHERE `Component` = 'ServiceStart'"
  "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
  "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('MerloxPath', '=-*PATH', '[INSTALLDIR]<semicolon>[~]', 'Merloxctl')"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('EventSourceKey', 2, 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\merloxd', '*', 'Merloxd')"
  "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('RememberedKey', 2, 'SOFTWARE\\MERLOX', '*', 'Remembered')"
  "INSERT INTO `CreateFolder` (`Directory_`, `Component_`) VALUES ('CONFIGDIR', 'ExampleConfig')"
  "CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, `LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDL` LONGCHAR NOT NULL, `Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)"
  "INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDL`) VALUES ('ConfigFolder', 'CONFIGDIR', 'CreateFolder', 'D:P(A<semicolon>OICI<semicolon>FA<semicolon><semicolon><semicolon>SY)(A<semicolon>OICI<semicolon>FA<semicolon><semicolon><semicolon>BA)')"
  "CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL, `Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)"
  "INSERT INTO `Condition` (`Feature_`, `Level`, `Condition`) VALUES ('Simulator', 1, 'SIMULATE')"
  "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED<semicolon>WIX_UPGRADE_DETECTED<semicolon>CONFIG<semicolon>STARTSERVICE<semicolon>SIMULATE<semicolon>PURGE' WHERE `Property` = 'SecureCustomProperties'")
# (A list's items cannot hold a semicolon: <semicolon> stands for it.)
foreach(query IN LISTS queries)
  string(REPLACE "<semicolon>" ";" query "${query}")
  execute_process(COMMAND ${MSIBUILD} ${OUTPUT} -q "${query}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed OR NOT said STREQUAL "")
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "msibuild failed on: ${query}\n${said}")
  endif()
endforeach()
