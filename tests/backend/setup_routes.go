package main

// The web application's endpoints that an agent's set-up calls, answering as the agent host reads
// them, plus a superuser-only view of what they received:
//
//	GET  /v1/users/me                    200 {"id"} for a valid users token (others get 401 first)
//	POST /v1/boards/{id}/agents          {"agent_user_id"}: keeps the pair; 200 {}
//	POST /v1/ai/assistant/preamble       {"preamble": a text made from the body, "task": {...}}
//	POST /v1/ai/assistant/replay         {"replay": a text made from the rows}
//	POST /mcp                            200 {}
//	POST /api/test/setup/tasks           {"card_id","key","branch"}: the task a card's preamble names
//	GET  /api/test/setup/requests        {"boards": [...], "preambles": [raw bodies], "replays": [...]}
//	POST /api/test/setup/history         {"session","count","created"}: a long chat history, see writeHistory
//
// The texts are plain functions of the bodies, so a test can predict them:
//
//	preamble: "preamble for {agent_id} on board {board_id} card {card_id} in {language} as {purpose} with {runtime.brand}"
//	replay:   "replay of {n} rows, {dropped} dropped, model {model}:" then " {role}: {content}" per row

import (
	"encoding/json"
	"fmt"
	"net/http"
	"sync"

	"github.com/pocketbase/dbx"
	"github.com/pocketbase/pocketbase/apis"
	"github.com/pocketbase/pocketbase/core"
)

type boardAgent struct {
	Board string `json:"board"`
	Agent string `json:"agent"`
}

type setupTask struct {
	Key    string `json:"key"`
	Branch string `json:"branch"`
}

var (
	setupMu        sync.Mutex
	setupBoards    []boardAgent
	setupPreambles []json.RawMessage
	setupReplays   []json.RawMessage
	setupTasks     = map[string]setupTask{}
)

func registerSetupRoutes(se *core.ServeEvent) {
	users := se.Router.Group("/v1/users")
	users.Bind(apis.RequireAuth("users"))
	users.GET("/me", func(e *core.RequestEvent) error {
		return e.JSON(http.StatusOK, map[string]any{"id": e.Auth.Id})
	})

	boards := se.Router.Group("/v1/boards")
	boards.Bind(apis.RequireAuth("users"))
	boards.POST("/{id}/agents", addBoardAgent)

	assistant := se.Router.Group("/v1/ai/assistant")
	assistant.Bind(apis.RequireAuth("users"))
	assistant.POST("/preamble", writePreamble)
	assistant.POST("/replay", writeReplay)

	se.Router.POST("/mcp", func(e *core.RequestEvent) error {
		return e.JSON(http.StatusOK, map[string]any{})
	})

	test := se.Router.Group("/api/test/setup")
	test.Bind(apis.RequireSuperuserAuth())
	test.POST("/tasks", func(e *core.RequestEvent) error {
		var body struct {
			CardId string `json:"card_id"`
			setupTask
		}
		if err := e.BindBody(&body); err != nil {
			return e.BadRequestError("", err)
		}
		setupMu.Lock()
		setupTasks[body.CardId] = body.setupTask
		setupMu.Unlock()
		return e.NoContent(http.StatusNoContent)
	})
	test.POST("/history", writeHistory)
	test.GET("/requests", func(e *core.RequestEvent) error {
		setupMu.Lock()
		defer setupMu.Unlock()
		return e.JSON(http.StatusOK, map[string]any{
			"boards":    append([]boardAgent{}, setupBoards...),
			"preambles": append([]json.RawMessage{}, setupPreambles...),
			"replays":   append([]json.RawMessage{}, setupReplays...),
		})
	})
}

func readRaw(e *core.RequestEvent) (json.RawMessage, error) {
	var raw json.RawMessage
	if err := json.NewDecoder(e.Request.Body).Decode(&raw); err != nil {
		return nil, err
	}
	return raw, nil
}

func addBoardAgent(e *core.RequestEvent) error {
	var body struct {
		AgentUserId string `json:"agent_user_id"`
	}
	if err := e.BindBody(&body); err != nil {
		return e.BadRequestError("", err)
	}
	setupMu.Lock()
	setupBoards = append(setupBoards, boardAgent{Board: e.Request.PathValue("id"), Agent: body.AgentUserId})
	setupMu.Unlock()
	return e.JSON(http.StatusOK, map[string]any{})
}

func writePreamble(e *core.RequestEvent) error {
	raw, err := readRaw(e)
	if err != nil {
		return e.BadRequestError("", err)
	}
	var body struct {
		BoardId  string `json:"board_id"`
		CardId   string `json:"card_id"`
		AgentId  string `json:"agent_id"`
		Language string `json:"language"`
		Purpose  string `json:"purpose"`
		Runtime  struct {
			Brand string `json:"brand"`
		} `json:"runtime"`
	}
	if err := json.Unmarshal(raw, &body); err != nil {
		return e.BadRequestError("", err)
	}
	setupMu.Lock()
	setupPreambles = append(setupPreambles, raw)
	task, hasTask := setupTasks[body.CardId]
	setupMu.Unlock()
	answer := map[string]any{
		"preamble": fmt.Sprintf("preamble for %s on board %s card %s in %s as %s with %s",
			body.AgentId, body.BoardId, body.CardId, body.Language, body.Purpose, body.Runtime.Brand),
	}
	if hasTask {
		answer["task"] = task
	}
	return e.JSON(http.StatusOK, answer)
}

func writeReplay(e *core.RequestEvent) error {
	raw, err := readRaw(e)
	if err != nil {
		return e.BadRequestError("", err)
	}
	var body struct {
		Rows []struct {
			Role    string `json:"role"`
			Content string `json:"content"`
		} `json:"rows"`
		Model   string `json:"model"`
		Dropped uint64 `json:"dropped"`
	}
	if err := json.Unmarshal(raw, &body); err != nil {
		return e.BadRequestError("", err)
	}
	setupMu.Lock()
	setupReplays = append(setupReplays, raw)
	setupMu.Unlock()
	text := fmt.Sprintf("replay of %d rows, %d dropped, model %s:", len(body.Rows), body.Dropped, body.Model)
	for _, row := range body.Rows {
		text += fmt.Sprintf(" %s: %s", row.Role, row.Content)
	}
	return e.JSON(http.StatusOK, map[string]any{"replay": text})
}

// Writes `count` small messages into a chat, questions and answers in turn as another computer
// answered them (seq 1..count, cid "old-{seq}", content "q" or "a"), all made at `created`
// (PocketBase's form, "2006-01-02 15:04:05.000Z"). One statement writes them straight into the
// table: a history of a hundred thousand messages, made long ago, is written in a second or two,
// and no realtime event or write-log entry is made for them.
func writeHistory(e *core.RequestEvent) error {
	var body struct {
		Session string `json:"session"`
		Count   int    `json:"count"`
		Created string `json:"created"`
	}
	if err := e.BindBody(&body); err != nil {
		return e.BadRequestError("", err)
	}
	if body.Session == "" || body.Count < 1 || body.Created == "" {
		return e.BadRequestError("session, count and created are needed", nil)
	}
	_, err := e.App.DB().NewQuery(`
		INSERT INTO ai_chat_messages (id, session, seq, role, device, content, cid, created, updated)
		WITH RECURSIVE n(seq) AS (SELECT 1 UNION ALL SELECT seq + 1 FROM n WHERE seq < {:count})
		SELECT substr(lower(hex(randomblob(8))), 1, 15), {:session}, seq,
		       CASE seq % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
		       CASE seq % 2 WHEN 1 THEN 'web' ELSE 'old-pc' END,
		       CASE seq % 2 WHEN 1 THEN 'q' ELSE 'a' END,
		       'old-' || seq, {:created}, {:created}
		FROM n`).Bind(dbx.Params{"count": body.Count, "session": body.Session, "created": body.Created}).Execute()
	if err != nil {
		return e.InternalServerError("", err)
	}
	return e.JSON(http.StatusOK, map[string]any{"next_seq": body.Count + 1})
}
