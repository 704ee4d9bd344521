// Well-known framework constants that have no other home: value keys and the parameter,
// processing and undo-memento ids. The well-known GUID name table (NameFromGuid) names
// them for diagnostics.
#pragma once

#include "runtime/Guid.h"

namespace Orvane::Tessary {

// Being inline constexpr, each constant has static storage and a single definition however many
// sources include the header. Its address therefore stays valid for the whole run and can go
// straight into a pointer table such as the one SetStaticKeys wraps without copying. The quoted
// text is the identity: renaming a constant leaves comparisons alone, while changing one digit
// makes a different key. A text that MakeGuid cannot evaluate at compile time stops the build.
inline constexpr GUID ValueKey_Name = MakeGuid("D39943E3-C6A5-42F0-97D3-15DE7F02F5BE");
inline constexpr GUID ValueKey_Priority = MakeGuid("361B1132-7837-46A1-887E-FDAD89C09052");
inline constexpr GUID ValueKey_Data = MakeGuid("08B174EC-850E-436E-8E21-F88601DD53B2");
// A key in its own right: its value has no relation to that of ValueKey_Data, so neither can be
// derived from the other.
inline constexpr GUID ValueKey_DataType = MakeGuid("8F7A7AB9-EEEA-4C64-ADA4-5A73F3918BF9");
inline constexpr GUID ValueKey_ID = MakeGuid("DCA40F31-6989-402D-9E25-EA19EB0BD431");
inline constexpr GUID ValueKey_Revision = MakeGuid("52A7273D-B176-4C51-B28C-5EDBA3C7F74C");
inline constexpr GUID ValueKey_Source = MakeGuid("1407C35A-C283-4681-B2A9-E6F8DCD4B9AA");
inline constexpr GUID ValueKey_Target = MakeGuid("3EED9326-615A-456C-B9AB-4645BEA06234");
inline constexpr GUID ValueKey_Args = MakeGuid("EAA287CF-4FA3-4E0E-A650-A5705EED2B8C");
inline constexpr GUID ValueKey_Flags = MakeGuid("F3B31D35-7712-438B-AF56-491AE0463D54");

// These are eleven separate ids, not bits of one number, so they cannot be combined or masked.
// Opposites such as Valid and Invalid, or True and False, are unrelated values: finding that an id
// is not one of them does not make it the other, and code has to compare with each id it handles.
inline constexpr GUID ValueStatusParam_Enabled = MakeGuid("3D4D0BBA-37A9-4F08-BE3D-E09148179D3E");
inline constexpr GUID ValueStatusParam_Disabled = MakeGuid("B5EB9FEE-40EE-47C8-B492-8BD482DA7381");
inline constexpr GUID ValueStatusParam_Ignore = MakeGuid("5F5AB28E-17A4-407D-80E4-177D720B74BA");
inline constexpr GUID ValueStatusParam_OneShot = MakeGuid("6F1ACD7B-C054-461B-B540-58FED1140ED6");
inline constexpr GUID ValueStatusParam_Error = MakeGuid("7C9E75F7-7BBD-4300-BAFE-D178BEC937F0");
inline constexpr GUID ValueStatusParam_Ambivalent = MakeGuid("FA3CED36-2DD7-47D9-993A-B3788366D2A3");
inline constexpr GUID ValueStatusParam_Valid = MakeGuid("1F31C7F3-6CD2-4BDB-B370-B2BE3D8F96FF");
inline constexpr GUID ValueStatusParam_Invalid = MakeGuid("CFAF3D81-14A2-45AC-9285-2B7525A2C7D0");
inline constexpr GUID ValueStatusParam_Empty = MakeGuid("67D01016-9B8C-4A55-8792-75F405BCF540");
inline constexpr GUID ValueStatusParam_True = MakeGuid("AED06278-007C-4C9F-9723-980A38E1FDDB");
inline constexpr GUID ValueStatusParam_False = MakeGuid("24107A76-B179-48CF-AD20-112A20CCBD58");

inline constexpr GUID ValueComparerParam_IgnoreCase = MakeGuid("4C78FCA0-1FEB-4F9B-A497-039EE367DED1");

inline constexpr GUID DirectoryServiceParam_Path = MakeGuid("C3652B01-08B1-411A-AA39-89BCF6BF2820");
inline constexpr GUID DirectoryServiceParam_Pattern = MakeGuid("4B16025A-A5DC-4219-B90A-9D799E9444F9");

// Differs from DirectoryServiceParam_Path although both names end in Path; a lookup with one does
// not match an entry stored under the other.
inline constexpr GUID ObjectTypeServiceParam_Path = MakeGuid("3836AB2F-D56F-40EA-964B-BF60AB35D0EC");
inline constexpr GUID ObjectTypeServiceParam_FSType = MakeGuid("19C806D0-4B4B-43D7-8591-1B0319B3BE61");
inline constexpr GUID ObjectTypeServiceParam_NotExists = MakeGuid("E3EB6410-512C-4852-8156-02B8DA6ADAA1");
inline constexpr GUID ObjectTypeServiceParam_Directory = MakeGuid("7C093FB5-6A72-446B-86F1-06554C7AC641");
inline constexpr GUID ObjectTypeServiceParam_File = MakeGuid("2B8F5F98-D4B2-4B96-8445-B66786EF53CB");

inline constexpr GUID Processing_ActionID = MakeGuid("B450D06C-AEEF-4900-9CD4-339236DA4F8B");

inline constexpr GUID UndoMementoType_Container = MakeGuid("DA9F92D3-2F6F-4D05-B536-9D5AE2132132");
inline constexpr GUID UndoMementoType_BinSerialize = MakeGuid("34961D20-F57A-4E99-89B7-D9925FC2A2DF");
inline constexpr GUID UndoMementoType_Command = MakeGuid("82EDAEC5-4713-4A8A-9E26-5B2E88D37337");
inline constexpr GUID UndoMementoType_Maker = MakeGuid("5368CF9C-F57F-4670-A99D-57C16D6F1561");
inline constexpr GUID UndoMementoType_Value = MakeGuid("468E9FE8-CF6A-4583-8B29-57CAF897329A");
// The Add and Rem ids, here and for CollectionObject below, are independent values, so turning one
// into its counterpart takes an explicit mapping.
inline constexpr GUID UndoMementoType_AddDictionaryGuidObject = MakeGuid("F86519F9-E73A-4B67-9FC6-13F9AD91A69C");
inline constexpr GUID UndoMementoType_RemDictionaryGuidObject = MakeGuid("85544F3D-C209-464A-83BB-0A059FA1E19C");
inline constexpr GUID UndoMementoType_ObjectLock = MakeGuid("65021A14-55B0-48C5-B25B-14910ADAC382");
inline constexpr GUID UndoMementoType_Touch = MakeGuid("025E6CFB-DB48-454A-9376-C630867CB6AC");
inline constexpr GUID UndoMementoType_AddCollectionObject = MakeGuid("A8CE2BF1-40DE-441B-8ED3-944DFE5CCBAE");
inline constexpr GUID UndoMementoType_RemCollectionObject = MakeGuid("0061C879-C528-4529-9F96-27D7F99E6726");

// The values themselves carry no sequence. Enter begins with 87784BD7 and EnterUndo, declared
// after it, with the smaller 3988432F, so sorting by GUID value does not reproduce the order of
// declaration. Code that needs an order has to map each id to a rank itself.
inline constexpr GUID UndoMementoOrder_Root = MakeGuid("1F2A4EB3-F8E0-4C49-852C-E5F46F31E313");
inline constexpr GUID UndoMementoOrder_Enter = MakeGuid("87784BD7-BE50-4736-B0FF-D47B0B44C015");
inline constexpr GUID UndoMementoOrder_EnterUndo = MakeGuid("3988432F-6664-4D49-A1E4-5EC6023D205A");
inline constexpr GUID UndoMementoOrder_EnterRedo = MakeGuid("94AF9205-DCE8-4EBA-B47E-A6A41B946AE0");
inline constexpr GUID UndoMementoOrder_Leave = MakeGuid("3263A4DC-3C0F-4A33-BD07-98CEA92F6EB9");
inline constexpr GUID UndoMementoOrder_LeaveUndo = MakeGuid("1DE25825-7AFF-465D-954A-BC52F37B7123");
inline constexpr GUID UndoMementoOrder_LeaveRedo = MakeGuid("3D943247-DC75-413A-B30E-B1FBC603F35D");

}  // namespace Orvane::Tessary
