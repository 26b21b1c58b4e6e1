package main

// The collections the agent host reads and writes, with the fields the agent host's records use.
// Each collection is one entry of the table below; to give a collection another field, add it to
// its list (PocketBase drops body members that name no field, so a missing field shows up as a
// value that does not come back).

import (
	"fmt"

	"github.com/pocketbase/pocketbase/core"
	m "github.com/pocketbase/pocketbase/migrations"
	"github.com/pocketbase/pocketbase/tools/types"
)

type fieldKind int

const (
	text fieldKind = iota
	number
	boolean
	date
	jsonValue
	relation // to the collection named in field.target
)

type field struct {
	name   string
	kind   fieldKind
	target string
	max    int // of a text field; 0 keeps PocketBase's default (5,000 characters)
}

type collectionDef struct {
	name    string
	fields  []field
	indexes []index
	// rule is the list, view, create, update and delete rule alike; nil leaves the collection
	// to superusers.
	rule *string
}

const (
	ownRecords = "user = @request.auth.id"
	signedIn   = "@request.auth.id != ''"
	ownSession = "session.user = @request.auth.id"
)

type index struct {
	name    string
	unique  bool
	columns string
}

func rule(r string) *string { return types.Pointer(r) }

// The users collection exists from the start; these fields are added to it. A user's agents are
// users themselves, owned by that user (`owner`), as /api/user/agents lists them.
var userFields = []field{
	{name: "name", kind: text},
	{name: "username", kind: text},
	{name: "owner", kind: relation, target: "users"},
	{name: "agent_acp_brand", kind: text},
	{name: "agent_acp_brands", kind: jsonValue},
	{name: "agent_local_access", kind: boolean},
	{name: "agent_desktop_device", kind: text},
}

var collections = []collectionDef{
	{name: "preferences", rule: rule(ownRecords), fields: []field{
		{name: "user", kind: relation, target: "users"},
		{name: "locale", kind: text},
		{name: "desktop_presence", kind: jsonValue},
	}},
	{name: "settings", rule: rule(signedIn), fields: []field{
		{name: "git_keep_task_branches", kind: boolean},
	}},
	{name: "cards", rule: rule(signedIn), fields: []field{
		{name: "board", kind: text},
		{name: "title", kind: text},
		{name: "description", kind: text},
		{name: "status", kind: text},
		{name: "agent", kind: text},
		{name: "language", kind: text},
		{name: "questions_posted", kind: jsonValue},
	}},
	{name: "git_repositories", rule: rule(signedIn), fields: []field{
		{name: "board", kind: text},
		{name: "remote_url", kind: text},
	}},
	{name: "ai_chat_sessions", rule: rule(ownRecords), fields: []field{
		{name: "user", kind: relation, target: "users"},
		{name: "title", kind: text},
		{name: "kind", kind: text},
		{name: "card", kind: text},
		{name: "last_active", kind: date},
		{name: "backend", kind: jsonValue},
		{name: "origin_machine", kind: text},
		{name: "relay_seen", kind: text},
		{name: "relay_state", kind: jsonValue},
		{name: "relay_config", kind: jsonValue},
		{name: "relay_control", kind: jsonValue},
	}},
	{name: "ai_chat_messages", rule: rule(ownSession), fields: []field{
		{name: "session", kind: relation, target: "ai_chat_sessions"},
		{name: "cid", kind: text},
		{name: "seq", kind: number},
		{name: "role", kind: text},
		{name: "text", kind: text},
		{name: "status", kind: text},
		{name: "extra", kind: jsonValue},
		// What the agent host's chat threads store: a message's content holds up to 95,000
		// UTF-16 code units, so the default limit would refuse long answers.
		{name: "kind", kind: text},
		{name: "device", kind: text},
		{name: "content", kind: text, max: 400000},
		{name: "tool_log", kind: jsonValue},
		{name: "actions", kind: jsonValue},
	}, indexes: []index{
		// A message's place in its session is taken once: a second writer gets
		// "validation_not_unique".
		{name: "idx_ai_chat_messages_session_seq", unique: true, columns: "session, seq"},
	}},
	{name: "card_questions", rule: rule(ownRecords), fields: []field{
		{name: "user", kind: relation, target: "users"},
		{name: "card", kind: text},
		{name: "status", kind: text},
		{name: "options", kind: jsonValue},
		{name: "remote_answer", kind: jsonValue},
		{name: "remote_choice", kind: text},
		{name: "answer_choice", kind: text},
	}},
	{name: "agent_runs", rule: rule(ownRecords), fields: []field{
		{name: "user", kind: relation, target: "users"},
		{name: "card", kind: text},
		{name: "agent", kind: text},
		{name: "status", kind: text},
	}},
	{name: "agent_change_requests", rule: rule(ownRecords), fields: []field{
		{name: "user", kind: relation, target: "users"},
		{name: "card", kind: text},
		{name: "board", kind: text},
		{name: "device", kind: text},
		{name: "status", kind: text},
		{name: "paths", kind: jsonValue},
		{name: "keys", kind: jsonValue},
		{name: "places", kind: jsonValue},
		{name: "folders", kind: jsonValue},
	}},
	// The workspace's storage roots that /v1/helpers/roots lists, one JSON item per record (so a
	// test can store odd items), in the order of position. Written by the superuser only.
	{name: "storage_roots", fields: []field{
		{name: "position", kind: number},
		{name: "item", kind: jsonValue},
	}},
}

// What the agent host's kickoff, change, card and run calls meet (host_routes.go): the requests
// those routes received, and the kickoffs they answer from. Both written by the superuser only.
var hostCallCollections = []collectionDef{
	{name: "received_calls", fields: []field{
		{name: "method", kind: text},
		{name: "path", kind: text},
		{name: "body", kind: text, max: 400000},
	}},
	{name: "agent_kickoffs", fields: []field{
		{name: "user", kind: relation, target: "users"},
		{name: "position", kind: number},
		{name: "item", kind: jsonValue},
		{name: "claim", kind: jsonValue},
		{name: "claimed_by", kind: text},
	}},
}

func init() { collections = append(collections, hostCallCollections...) }

func makeField(app core.App, f field) (core.Field, error) {
	switch f.kind {
	case text:
		return &core.TextField{Name: f.name, Max: f.max}, nil
	case number:
		return &core.NumberField{Name: f.name}, nil
	case boolean:
		return &core.BoolField{Name: f.name}, nil
	case date:
		return &core.DateField{Name: f.name}, nil
	case jsonValue:
		return &core.JSONField{Name: f.name, MaxSize: 8 << 20}, nil
	case relation:
		target, err := app.FindCollectionByNameOrId(f.target)
		if err != nil {
			return nil, fmt.Errorf("field %s: %w", f.name, err)
		}
		return &core.RelationField{Name: f.name, CollectionId: target.Id, MaxSelect: 1}, nil
	}
	return nil, fmt.Errorf("field %s: unknown kind", f.name)
}

func addFields(app core.App, c *core.Collection, fields []field) error {
	for _, f := range fields {
		made, err := makeField(app, f)
		if err != nil {
			return fmt.Errorf("%s: %w", c.Name, err)
		}
		c.Fields.Add(made)
	}
	return nil
}

func init() {
	m.Register(func(app core.App) error {
		users, err := app.FindCollectionByNameOrId("users")
		if err != nil {
			return err
		}
		if err := addFields(app, users, userFields); err != nil {
			return err
		}
		if err := app.Save(users); err != nil {
			return fmt.Errorf("users: %w", err)
		}

		for _, def := range collections {
			c := core.NewBaseCollection(def.name)
			c.ListRule, c.ViewRule, c.CreateRule, c.UpdateRule, c.DeleteRule =
				def.rule, def.rule, def.rule, def.rule, def.rule
			if err := addFields(app, c, def.fields); err != nil {
				return err
			}
			c.Fields.Add(&core.AutodateField{Name: "created", OnCreate: true})
			c.Fields.Add(&core.AutodateField{Name: "updated", OnCreate: true, OnUpdate: true})
			for _, ix := range def.indexes {
				c.AddIndex(ix.name, ix.unique, ix.columns, "")
			}
			if err := app.Save(c); err != nil {
				return fmt.Errorf("%s: %w", def.name, err)
			}
		}

		// The agent host writes a chat's records in one batch request.
		settings := app.Settings()
		settings.Batch.Enabled = true
		settings.Batch.MaxRequests = 200
		// The default 3 s is the whole transaction: a busy test machine takes that for a batch of
		// large records, and a test never means to meet that limit.
		settings.Batch.Timeout = 60
		return app.Save(settings)
	}, nil)
}
